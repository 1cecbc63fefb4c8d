/* A stand-in for `wg`, `ip` and the userspace WireGuard program that does
 * nothing and exits 0. Without the C library and its start-up code, exec and
 * exit are all that is left of its cost, so what a benchmark measures around
 * it is the caller's own work. Built with -static -nostdlib; INSTANT_PLAIN
 * gives a portable (slower) fallback for other processors. */
#if !defined(INSTANT_PLAIN) && defined(__x86_64__)
void _start(void) {
  __asm__ volatile("mov $231, %eax\n\txor %edi, %edi\n\tsyscall");  /* exit_group(0) */
  for (;;) {
  }
}
#elif !defined(INSTANT_PLAIN) && defined(__aarch64__)
void _start(void) {
  __asm__ volatile("mov x0, #0\n\tmov x8, #94\n\tsvc #0");  /* exit_group(0) */
  for (;;) {
  }
}
#else
int main(void) { return 0; }
#endif
