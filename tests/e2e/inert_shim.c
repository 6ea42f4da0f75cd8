/* A stand-in for the fault shim that injects, records and changes nothing:
   tests/check-injection preloads it in place of the real one to show that
   every test using the shim then fails, so that none can pass without the
   fault it claims to test. */
int ticktrackInertShim(void);
int ticktrackInertShim(void) { return 0; }
