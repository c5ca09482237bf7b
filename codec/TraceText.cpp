/*
 * Returns a page's text whole up to kTraceTextBytes, otherwise cut with its length appended.
 */
#include "TraceText.h"

std::string TraceText(const std::string& text)
{
    if (text.size() <= kTraceTextBytes)
        return text;
    return text.substr(0, kTraceTextBytes) + " ... (" + std::to_string(text.size()) + " bytes)";
}
