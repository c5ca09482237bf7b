/* A module that exports C_GetFunctionList as an indirect function whose
 * resolver finds nothing: the file names the entry, yet the loader hands
 * back no address for it. */
typedef unsigned long (*get_function_list_fn)(void** list);

static get_function_list_fn resolve_nothing(void)
{
    return 0;
}

__attribute__((visibility("default"))) unsigned long C_GetFunctionList(void** list)
    __attribute__((ifunc("resolve_nothing")));
