/* A shared library that loads but offers none of the USB-key entry points. */
__attribute__((visibility("default"))) int hisu_ukey_Version(void)
{
    return 1;
}
