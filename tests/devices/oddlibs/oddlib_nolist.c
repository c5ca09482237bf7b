/* A module whose C_GetFunctionList answers CKR_OK and hands out no
 * function list. */
__attribute__((visibility("default"))) unsigned long C_GetFunctionList(void** list)
{
    (void)list;
    return 0;
}
