#include "CommandReply.h"

// Json::FastWriter gives the compact, sorted replies that pages rely on;
// newer JsonCpp releases mark it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace command {

std::string write(const Json::Value& reply)
{
    Json::FastWriter writer;
    return writer.write(reply);
}

}  // namespace command

#pragma GCC diagnostic pop
