/* A library whose start-up code ends the process that loads it, with exit
 * status 97, before dlopen returns. */
#include <unistd.h>

__attribute__((constructor)) static void end_the_process(void)
{
    _exit(97);
}

__attribute__((visibility("default"))) int oddlib_exit_marker(void)
{
    return 1;
}
