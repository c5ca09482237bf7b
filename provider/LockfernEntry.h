#pragma once

// The door through which the HTTPS service hands a command text to the
// command library: the envelope {"interfacetype","id","data"}, one command
// library per client id, and the version query.

#include <cstddef>
#include <map>
#include <string>

class VLSMLib;
class CHttpRequest;

// Bounds of the client table. A command of interfacetype 0 or 1 whose id is
// longer than kMaxClientIdLength is refused (-1, notify not called). When
// kMaxClients libraries are held, a new id makes room by releasing the
// library of the client that has gone longest without a command, among
// those without a registered provider; a client with providers goes only
// when every client has some.
constexpr std::size_t kMaxClientIdLength = 128;
constexpr std::size_t kMaxClients = 256;

// Runs the envelope in text. notify receives the one-line reply (without its
// final line feed) unless the text does not parse, its id is too long or a
// step throws. Returns the command's code for interfacetype 0, 0 for any
// other interfacetype and -1 when the text is not a JSON object or array,
// the id is refused or anything throws.
int LockfernEntry(const std::string& text, int (*notify)(const std::string& reply),
                  CHttpRequest* request);

// Distribution code of the version reply: " 1" UOS, " 2" Kylin, " 3"
// NeoKylin, "" otherwise (also when lsb_release is missing).
std::string getosname();

// Runs command through the shell and appends its output to result, a
// zero-filled buffer of 1024 bytes, keeping at most 1023 characters.
void executeCMD(const char* command, char* result);

std::string int2string(int n);
void FillInputmap(std::map<std::string, int>& inputmap);

// Client id -> command library. A library lives until the table needs its
// room or the process ends.
extern std::map<std::string, VLSMLib*> m_sm;

// Releases every client's library and empties the table; runs at exit.
void ReleaseClientLibraries();
