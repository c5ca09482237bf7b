#pragma once

// Texts a page sent, as the traces show them: the traces go to standard
// output, which users keep in files, so that no page may write more than a
// few kilobytes into one trace line.

#include <cstddef>
#include <string>

// The longest part of a page's text that a trace shows.
constexpr std::size_t kTraceTextBytes = 4096;

// text as a trace shows it: unchanged up to kTraceTextBytes; a longer one
// cut there and followed by " ... (<n> bytes)", n its full length.
std::string TraceText(const std::string& text);
