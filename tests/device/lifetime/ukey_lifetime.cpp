// A program of the device layer that names nothing of it, as the service
// names nothing of the USB-key loader. Its exit-handler registrations are
// watched (the link wraps __cxa_atexit) to see the loader's one instance
// built before main and destroyed at exit.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

extern "C" int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace {

bool g_inMain = false;
void (*g_destructor)(void*) = nullptr;

void Say(const char* text)
{
    ssize_t n = write(1, text, strlen(text));
    (void)n;
}

void* Instance()
{
    return dlsym(RTLD_DEFAULT, "_ZN4ukey6s_ukeyE");
}

void RunDestructor(void* object)
{
    g_destructor(object);
    Say("destructor ran at exit\n");
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso)
{
    void* instance = Instance();
    if (instance != nullptr && arg == instance && g_destructor == nullptr) {
        Say("instance found\n");
        Say(g_inMain ? "destructor registered in main\n" : "destructor registered before main\n");
        g_destructor = fn;
        return __real___cxa_atexit(RunDestructor, arg, dso);
    }
    return __real___cxa_atexit(fn, arg, dso);
}

int main()
{
    g_inMain = true;
    if (g_destructor == nullptr)
        Say(Instance() != nullptr ? "instance found, never registered\n" : "no instance\n");
    Say("main\n");
    return 0;
}
