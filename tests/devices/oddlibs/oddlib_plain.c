/* An ordinary library: it exports a function, none of the entry points of
 * an SKF library, a PKCS#11 module or a USB-key library. */
__attribute__((visibility("default"))) int oddlib_plain_answer(void)
{
    return 42;
}
