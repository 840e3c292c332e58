// The source the tests' shared precompiled header is built with (see mivo_test_pch): a target needs
// one to compile the header for the others.
