// The encrypted command parameter: check block, data key, and how unusable
// "str" values end.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "HttpRequest.h"
#include "RequestAuthenticator.h"
#include "PageClient.h"

namespace {

const std::string kCommand = R"({"interfacetype":1,"id":"page"})";

std::string Padded(const std::string& command)
{
    // Pads with spaces to the next multiple of 16, and the outer modulo leaves an aligned length
    // alone: kCommand's 31 characters get (16 - 15) % 16 = 1 space to make 32, while a
    // 32-character text would get 0 and not 16.
    return command + std::string((16 - command.size() % 16) % 16, ' ');
}

// Whether parsing succeeded is ignored; the callers pass only objects that EncryptCommand built.
Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    reader.parse(text, v);
    return v;
}

std::string Write(const Json::Value& v)
{
    // Empty indentation keeps the output on one line, ready to go into a query value or to
    // DecryptStr.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

TEST(Decrypt, ThePagesObjectDecryptsToItsCommand)
{
    // Keys of 32, 48 and 64 characters are all multiples of 16 and at least 32, the lengths the
    // authenticator accepts. The object is checked both through DecryptStr and through a parsed
    // URL, where "str" comes back already decrypted and still carries its padding spaces.
    for (size_t keyLen : {32u, 48u, 64u}) {
        std::string rankey = pageclient::RandomRankey(keyLen);
        std::string object = pageclient::EncryptCommand(kCommand, rankey);
        EXPECT_EQ(CHttpRequest::DecryptStr(object), Padded(kCommand)) << rankey;

        CHttpRequest req;
        std::string target = "/?jsoncallback=cb&str=" + pageclient::UrlEncode(object);
        EXPECT_EQ(req.ParseRequestUrl(target), 1);
        EXPECT_EQ(req.QueryRequestPara("str"), Padded(kCommand));
    }
}

TEST(Decrypt, SharedTableMatchesThePages)
{
    // Only the first 32 entries of the service's table are compared with the page client's.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(magicC[i], pageclient::kMagic[i]) << i;
}

TEST(Decrypt, AuthenticatorResults)
{
    std::string rankey = pageclient::RandomRankey(32);
    std::string datab = pageclient::Base64(pageclient::CheckBlock(rankey));
    Json::Value good = Parse(pageclient::EncryptCommand(kCommand, rankey));
    std::string datac = good["datac"].asString();

    // result is Decrypt's return: 0 when the key and check block are accepted, 1 when there is no
    // key, 2 when the key's length or the check block is rejected. A datac that is empty or not
    // Base64 still gives 0, only with empty text.
    struct {
        const char* what;
        std::string rankey, datab, datac;
        int result;
        bool plainEmpty;
    } cases[] = {
        {"good", rankey, datab, datac, 0, false},
        {"empty rankey", "", datab, datac, 1, true},
        {"rankey shorter than 32", rankey.substr(0, 31), datab, datac, 2, true},
        {"rankey of 16", rankey.substr(0, 16), datab, datac, 2, true},
        {"rankey not a multiple of 16", rankey + "x", datab, datac, 2, true},
        {"datab of another key", rankey,
         pageclient::Base64(pageclient::CheckBlock(pageclient::RandomRankey(32))), datac, 2, true},
        {"datab not Base64", rankey, "!!!!", datac, 2, true},
        {"datab empty", rankey, "", datac, 2, true},
        {"datac not Base64: no error here", rankey, datab, "!!!!", 0, true},
        {"datac empty", rankey, datab, "", 0, true},
    };
    for (const auto& c : cases) {
        CHttpRequestAuthenticaor auth;
        auth.InitAuthenticaor(c.rankey, c.datab, c.datac);
        // Filling plain first shows that Decrypt empties it whenever no command comes out, not
        // just that it leaves it untouched.
        std::string plain = "left over";
        EXPECT_EQ(auth.Decrypt(plain), c.result) << c.what;
        EXPECT_EQ(plain.empty(), c.plainEmpty) << c.what;
        auth.ResetAuthenticaor();
        // After a reset nothing is left to decrypt with.
        EXPECT_EQ(auth.Decrypt(plain), 1) << c.what;
    }
}

TEST(Decrypt, CheckBlockMustDecryptToExactlyTheKey)
{
    // A check block with one more block after the key fails.
    std::string rankey = pageclient::RandomRankey(32);
    Json::Value object = Parse(pageclient::EncryptCommand(kCommand, rankey));
    std::string longer = pageclient::RandomRankey(48);
    longer.replace(0, 32, rankey);
    // The block decrypts to rankey followed by 16 more bytes, so it matches the key only as a
    // prefix; the expected empty text shows that the lengths must agree as well.
    std::string block = pageclient::CheckBlock(longer);  // same key: first 32 bytes agree
    ASSERT_EQ(block.size(), 48u);
    object["datab"] = pageclient::Base64(block);
    EXPECT_EQ(CHttpRequest::DecryptStr(Write(object)), "");
}

TEST(Decrypt, UnescapedPlusInDatabArrivesAsABlankAndFails)
{
    // Find a request key whose check block's Base64 carries a "+".
    std::string object;
    // Stops at the first key whose datab has a "+"; if none of the 200 has one, the ASSERT below
    // fails.
    for (int i = 0; i < 200 && object.empty(); ++i) {
        std::string rankey = pageclient::RandomRankey(32);
        std::string candidate = pageclient::EncryptCommand(kCommand, rankey);
        if (Parse(candidate)["datab"].asString().find('+') != std::string::npos)
            object = candidate;
    }
    ASSERT_FALSE(object.empty());
    CHttpRequest escaped, plain;
    escaped.ParseRequestUrl("/?str=" + pageclient::UrlEncode(object));
    EXPECT_EQ(escaped.QueryRequestPara("str"), Padded(kCommand));

    // Only datab's plus signs go unescaped: rankey and datac arrive intact,
    // so the check block alone makes the difference.
    const std::string member = "\"datab\":\"";
    std::string::size_type from = object.find(member) + member.size();
    std::string::size_type to = object.find('"', from);
    std::string datab = pageclient::UrlEncode(object.substr(from, to - from));
    // Each escaped plus is turned back into a bare "+", which the query decoding reads as a blank,
    // so datab is no longer the check block's Base64.
    for (std::string::size_type p; (p = datab.find("%2B")) != std::string::npos;)
        datab.replace(p, 3, "+");
    std::string careless = pageclient::UrlEncode(object.substr(0, from)) + datab +
                           pageclient::UrlEncode(object.substr(to));
    // Parsing still succeeds, and only the decrypted value is empty.
    EXPECT_EQ(plain.ParseRequestUrl("/?str=" + careless), 1);
    EXPECT_EQ(plain.QueryRequestPara("str"), "");
}

TEST(Decrypt, WrongDataKeyGivesGarbageNotAnError)
{
    std::string rankey = pageclient::RandomRankey(32);
    Json::Value object = Parse(pageclient::EncryptCommand(kCommand, rankey));
    unsigned char otherKey[32] = {0};
    // datac is the same padded command encrypted under a different key. ECB decryption with the
    // real data key keeps the 32-byte length but not the text, and nothing reports the mismatch.
    object["datac"] = pageclient::Base64(pageclient::AesEcbEncrypt(Padded(kCommand), otherKey));
    std::string plain = CHttpRequest::DecryptStr(Write(object));
    EXPECT_EQ(plain.size(), Padded(kCommand).size());
    EXPECT_NE(plain, Padded(kCommand));
}

TEST(Decrypt, UnusableShapesGiveTheEmptyText)
{
    std::string object = pageclient::EncryptCommand(kCommand);
    Json::Value good = Parse(object);
    Json::Value arrayMember = good;
    arrayMember["rankey"] = Json::Value(Json::arrayValue);
    Json::Value objectMember = good;
    objectMember["datab"] = Json::Value(Json::objectValue);
    Json::Value numberMember = good;
    numberMember["rankey"] = 12345;
    Json::Value nullMember = good;
    nullMember["rankey"] = Json::Value();

    struct {
        const char* what;
        std::string str;
        // 1 means the value was read as a JSON object or array and its decryption failed, so "str"
        // is left empty; -1 means it is not read as JSON at all, and "str" keeps the raw text.
        int parse;  // ParseRequestUrl's result
    } cases[] = {
        {"plain command", kCommand, 1},
        {"array root", "[" + object + "]", 1},
        {"array member", Write(arrayMember), 1},
        {"object member", Write(objectMember), 1},
        {"number member", Write(numberMember), 1},
        {"null member", Write(nullMember), 1},
        {"empty object", "{}", 1},
        {"number root", "5", -1},      // the root must be an object or an array
        {"string root", "\"x\"", -1},
        {"comment", "{} // c", 1},     // JsonCpp's reader stops after the root
        {"comment first", "// c\n{}", -1},
        {"truncated", object.substr(0, object.size() / 2), -1},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), -1},
        {"empty", "", -1},
    };
    for (const auto& c : cases) {
        // DecryptStr gives the empty text for every shape, whether or not it parses as JSON.
        EXPECT_EQ(CHttpRequest::DecryptStr(c.str), "") << c.what;
        CHttpRequest req;
        EXPECT_EQ(req.ParseRequestUrl("/?str=" + pageclient::UrlEncode(c.str)), c.parse) << c.what;
        EXPECT_EQ(req.QueryRequestPara("str"), c.parse == 1 ? "" : c.str) << c.what;
    }
}

}  // namespace
