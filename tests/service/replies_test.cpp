// The JSONP callback name that a GET reply carries.
#include <gtest/gtest.h>

#include <string>

#include "Replies.h"

namespace {

TEST(CallbackName, OnlyNamesAScriptCanCall)
{
    const std::string accepted[] = {
        "cb",
        "jQuery36101234567890123_1690000000000",  // jQuery's own
        "jQuery3610.callbacks_2",
        "$",
        "_",
        "a.b.c",
        "angular.callbacks._0",
        "__ng_jsonp__.__req1.finished",
        "x9$_",
        std::string(kMaxCallbackLength, 'a'),
    };
    for (const std::string& name : accepted)
        EXPECT_TRUE(IsCallbackName(name)) << name;

    const std::string refused[] = {
        "",
        std::string(kMaxCallbackLength + 1, 'a'),
        "a b",
        "cb\r\nSet-Cookie: x=1",
        "cb\n",
        "<script>",
        "alert(1)//",
        "a-b",
        "a;b",
        "a/b",
        "a\"b",
        "a'b",
        std::string("cb\0x", 4),
        "\xe4\xb8\xad",  // a letter outside ASCII
        "a[0]",
    };
    for (const std::string& name : refused)
        EXPECT_FALSE(IsCallbackName(name)) << name;
}

}  // namespace
