/* A library that calls the entry points of every kind of vendor library
 * without defining them: its dynamic symbol table names them, undefined. */
typedef unsigned long ulong_t;

extern ulong_t SKF_EnumDev(int present, char* names, unsigned* size);
extern ulong_t C_GetFunctionList(void** list);
extern int hisu_ukey_GetSerialNumber(char* buffer);
extern int hisu_ukey_Init(char* b1, int* l1, char* b2, int* l2);
extern int hisu_ukey_Sign(const char* data, int n, char* sig, int* len);
extern void* hisu_ukey_GetErrMsg(void);

__attribute__((visibility("default"))) ulong_t oddlib_caller_all(void)
{
    char buffer[8];
    int n = 8;
    unsigned size = 8;
    void* list = 0;
    return SKF_EnumDev(1, buffer, &size) + C_GetFunctionList(&list) +
           (ulong_t)hisu_ukey_GetSerialNumber(buffer) + (ulong_t)hisu_ukey_Init(buffer, &n, buffer, &n) +
           (ulong_t)hisu_ukey_Sign(buffer, 1, buffer, &n) + (ulong_t)(hisu_ukey_GetErrMsg() != 0);
}
