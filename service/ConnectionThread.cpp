#include "ConnectionThread.h"

#include <cstdio>

#include "HttpsServer.h"

void start_int(ThreadPara para)
{
    // A server of its own, never listening: its buffer, its request record.
    CHttpsServer server;
    server.ServeAccepted(para.ssl, para.socket);
}

void* ReadWriteThread0(void* parameter)
{
    puts("开始pthread.");
    if (parameter != nullptr) {
        ThreadPara* held = static_cast<ThreadPara*>(parameter);
        ThreadPara para = *held;
        start_int(para);
        delete held;
    }
    return nullptr;
}
