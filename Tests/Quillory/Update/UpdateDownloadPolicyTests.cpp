/*
 * Checks the policy that decides which archive address an update may be downloaded from. A policy
 * is parsed from a record of origin, path prefix and file name, each held to a narrow rule, and
 * validate() then accepts just the address put together from those three and the build number.
 * Every refusal has to be a DomainError with one fixed domain and code, so the helpers turn that
 * error into a boolean and check its contents on the way. Any other exception escapes them and
 * fails the test.
 */
#include <gtest/gtest.h>

#include "Quillory/Update/UpdateDownloadPolicy.hpp"

using nlohmann::json;
using quillory::DomainError;
using quillory::UpdateDownloadPolicy;

namespace {

// Shared by all tests, hence const: a test that needs a variation changes a copy.
const json kRecord = {{"origin", "https://updates.example.com"}, {"pathPrefix", "/updates/linux/"}, {"fileName", "Quillory.zip"}};

// Whether parsing refuses, and with the one error of the policy.
bool refusesRecord(const json* record) {
    // The constructor is what is tested; the policy itself is not needed, and reaching the return
    // means the record was accepted.
    try {
        UpdateDownloadPolicy policy(record);
        return false;
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "Quillory.UpdateDownloadPolicy");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.localizedDescription(), "This update download does not match the reviewed release location.");
        return true;
    }
}

bool refusesWith(const char* key, const json& value) {
    // Changes one field of a valid record, so a refusal can be put down to that field.
    json record = kRecord;
    record[key] = value;
    return refusesRecord(&record);
}

TEST(UpdateDownloadPolicy, ParsesTheRecord) {
    UpdateDownloadPolicy policy(&kRecord);
    EXPECT_EQ(policy, UpdateDownloadPolicy("https://updates.example.com", "/updates/linux/", "Quillory.zip"));
    // Accepted variety: digits and hyphens in host labels, one-letter labels, capitals and
    // underscores in the path, and more than two path segments.
    json deep = kRecord;
    deep["origin"] = "https://a-1.b.c9";
    deep["pathPrefix"] = "/a/B_c/d-e/";
    deep["fileName"] = "Q_1-x.zip";
    EXPECT_FALSE(refusesRecord(&deep));
}

TEST(UpdateDownloadPolicy, RefusesRecordsOfAnotherShape) {
    // A null pointer, meaning no record at all, is refused like a bad one; a JSON null follows in
    // the loop.
    EXPECT_TRUE(refusesRecord(nullptr));
    for (const json& record : {json(nullptr), json::array({kRecord}), json("https://updates.example.com"), json::object()}) {
        EXPECT_TRUE(refusesRecord(&record)) << record;
    }
    // The record must have exactly its three keys. An extra one is refused although the others are
    // valid.
    json fourth = kRecord;
    fourth["build"] = "1";
    EXPECT_TRUE(refusesRecord(&fourth));
    json missing = kRecord;
    missing.erase("fileName");
    EXPECT_TRUE(refusesRecord(&missing));
    EXPECT_TRUE(refusesWith("fileName", 7));
    EXPECT_TRUE(refusesWith("origin", json::array({"https://updates.example.com"})));
}

TEST(UpdateDownloadPolicy, RefusesOriginsOutsideTheRule) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 4 labels of 63 and one of 1: 257 characters; 3 of 63 and one of 61: 253.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // This has 253 + 2 = 255 characters with no label over 63, so the limit on a single label is
    // not what it breaks.
    const std::string host255 = host253 + ".c";
    struct Case {
        std::string origin;
        bool refused;
    };
    // The origin is a plain lower-case https host and nothing else: even the default port 443 or a
    // closing slash is refused. A label may have 63 characters but not 64, and may not begin or
    // end with a hyphen. Labels starting with "xn--" are refused in any position, while "xn-a"
    // with its single hyphen passes.
    const std::vector<Case> cases = {
        {"https://Updates.example.com", true},
        {"https://updates.example.com:443", true},
        {"https://updates.example.com/", true},
        {"https://localhost", true},
        {"http://updates.example.com", true},
        {"https://" + label64 + ".com", true},
        {"https://" + label63 + ".com", false},
        {"https://-updates.example.com", true},
        {"https://updates-.example.com", true},
        {"https://updates..example.com", true},
        {"https://" + host253, false},
        {"https://" + host255, true},
        {"https://xn--bcher-kva.example", true},
        {"https://updates.xn--p1ai", true},
        {"https://xn-a.example.com", false},
        {"https://user@updates.example.com", true},
        // Line breaks and non-ASCII text: refused however the engine reads "$".
        {"https://updates.example.com\n", true},
        {"https://updates.example.com\r\n", true},
        {"https://updates.exämple.com", true},
        {"https://updates.example.com\xe2\x80\xa8", true},
        {" https://updates.example.com", true},
    };
    for (const auto& c : cases) EXPECT_EQ(refusesWith("origin", c.origin), c.refused) << c.origin;
}

TEST(UpdateDownloadPolicy, RefusesPathsAndFileNamesOutsideTheRule) {
    // A prefix must begin and end with a slash and have at least one segment, with no empty
    // segment, dot, space, backslash or non-ASCII letter.
    for (const char* path : {"/updates/linux", "updates/linux/", "/updates//linux/", "/", "//", "/updates/linux/\n",
                             "/upd\\ates/", "/updates/lïnux/", "/up dates/", "/updates/./"})
        EXPECT_TRUE(refusesWith("pathPrefix", path)) << path;
    // The shortest shape: one segment of one letter.
    EXPECT_FALSE(refusesWith("pathPrefix", "/u/"));
    // The name is one stem without dots followed by a lower-case ".zip", so a second dot, a longer
    // ending or a directory is refused.
    for (const char* name : {"Quillory.ZIP", "Quillory.zip.sig", "Quillory.tar.gz", ".zip", "Quil.lory.zip",
                             "Quillory.zip\n", "Quillöry.zip", "dir/Quillory.zip"})
        EXPECT_TRUE(refusesWith("fileName", name)) << name;
}

TEST(UpdateDownloadPolicy, ValidatesTheOfferedArchive) {
    UpdateDownloadPolicy policy(&kRecord);
    // Returns whether validate() refuses, and checks that it does so with the same domain and code
    // as parsing.
    auto refuses = [&](const std::optional<std::string>& url, const std::string& build) {
        try {
            policy.validate(url, build);
            return false;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.domain(), "Quillory.UpdateDownloadPolicy");
            EXPECT_EQ(error.code(), 1);
            return true;
        }
    };
    // The expected address: origin, path prefix, build number, slash, file name.
    auto at = [](const std::string& build) { return "https://updates.example.com/updates/linux/" + build + "/Quillory.zip"; };
    // Builds are one to four ASCII digits without a leading zero, so 1 and 9999 are the ends of
    // the range.
    EXPECT_FALSE(refuses(at("142"), "142"));
    EXPECT_FALSE(refuses(at("1"), "1"));
    EXPECT_FALSE(refuses(at("9999"), "9999"));
    // The same text goes into the address and the build argument, so the two agree and the build's
    // form is what gets refused.
    for (const std::string build : {"0", "01", "10000", "12a", "12\n", "", " 12", "+12", "1.2", "١٢"})
        EXPECT_TRUE(refuses(at(build), build)) << build;
    // The build is valid here and the address is at fault. The comparison is character by
    // character: another case, an explicit default port, a percent-encoded build or an empty query
    // is refused, even where a server might treat the address as the same.
    for (const std::string& url : std::vector<std::string>{
             at("142") + "?x=1", at("142") + "#top", at("142") + "?", at("142") + "#",
             "https://updates.example.com:443/updates/linux/142/Quillory.zip",
             "HTTPS://updates.example.com/updates/linux/142/Quillory.zip",
             "https://Updates.example.com/updates/linux/142/Quillory.zip",
             "https://updates.example.com/Updates/linux/142/Quillory.zip",
             "https://updates.example.com/updates/linux/142/quillory.zip",
             "https://user@updates.example.com/updates/linux/142/Quillory.zip",
             "https://updates.example.com/updates/linux/142//Quillory.zip",
             "https://updates.example.com/updates/linux/143/Quillory.zip",
             "https://updates.example.com/updates/linux/142/Quillory.zip ",
             "https://updates.example.com/updates/linux/%31%34%32/Quillory.zip",
             "http://updates.example.com/updates/linux/142/Quillory.zip"})
        EXPECT_TRUE(refuses(url, "142")) << url;
    // An offer without an address is refused with the policy's own error as well.
    EXPECT_TRUE(refuses(std::nullopt, "142"));
}

}  // namespace
