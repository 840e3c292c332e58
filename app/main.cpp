/*
 * Passes the arguments to ProgramMain, whose result becomes the exit status.
 */
#include "app/ProgramMain.h"

int main(int argc, char** argv) { return mivo::ProgramMain(argc, argv); }
