#pragma once

// The door through which the HTTPS service hands a command text to the
// command library: the envelope {"interfacetype","id","data"}, one command
// library per client id, and the version query.

#include <map>
#include <string>

class VLSMLib;
class CHttpRequest;

// Runs the envelope in text. notify receives the one-line reply (without its
// final line feed) unless the text does not parse or a step throws. Returns
// the command's code for interfacetype 0, 0 for any other interfacetype and
// -1 when the text is not a JSON object or array or anything throws.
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

// Client id -> command library. Entries are never removed and the libraries
// live until the process ends.
extern std::map<std::string, VLSMLib*> m_sm;
