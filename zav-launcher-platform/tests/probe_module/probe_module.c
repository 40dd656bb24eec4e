/* Test-only: a module for the in-memory loader, with one export and one
   symbol it takes from the program that loads it. */
int zav_probe_host_value(void);

int zav_probe_answer(void) { return zav_probe_host_value() + 1; }
