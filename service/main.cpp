#include <csignal>
#include <cstdio>
#include <ctime>

#include "HttpsServer.h"
#include "OpensslInit.h"

int main()
{
    InitOpensslProviders();
    // Traces reach a pipe or a log file line by line, as on a terminal.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    printf("版本号[%s], 发布日期[2023.10.07 9:30]  [%d-%d-%d, %d:%d]\n", "1.0.0.3", lt.tm_year + 1900,
           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);

    signal(SIGPIPE, SIG_IGN);
    // It comes back only when it could listen on none of its ports.
    startservice();
    return 1;
}
