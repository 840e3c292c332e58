/* Two tiny libraries: fake_gone, and needs_missing that calls into it. */
int fake_gone(void);
#ifdef NEEDS_GONE
int fake_needs_gone(void) { return fake_gone(); }
#else
int fake_gone(void) { return 1; }
#endif
