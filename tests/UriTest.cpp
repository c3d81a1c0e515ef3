#include <Fendralix/Memory.h>
#include <Fendralix/Uri.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"
#include "support/UriReference.hpp"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

namespace {

using fendralix::test::ReferenceUriParse;
using fendralix::test::SameUri;

struct Case {
    std::string text;
    bool fits;
    std::string proto, host;
    uint16_t port;
    std::string path;
};

std::string Show(const Uri &uri)
{
    return "{'" + std::string(uri.proto) + "', '" + uri.host + "', " + std::to_string(uri.port) +
           ", '" + uri.path + "'}";
}

const std::string kHost127(127, 'h');
const std::string kPath300 = "/" + std::string(299, 'p');

const Case kCases[] = {
    // One case for each pattern.
    {"s://h:8080/a?b=1", true, "s", "h", 8080, "/a?b=1"},
    {"s://h/x", true, "s", "h", 0, "/x"},
    {"s://h:81", true, "s", "h", 81, "/"},
    {"s://h", true, "s", "h", 0, "/"},
    {"https://example.org:443/a/b?c=d#e", true, "https", "example.org", 443, "/a/b?c=d#e"},
    // No "://", an empty or over-long scheme, an empty host, no text.
    {"h/x", false, "", "", 0, ""},
    {"abcdefgh://h", false, "", "", 0, ""},
    {"abcdefg://h", true, "abcdefg", "h", 0, "/"},
    {"://h/x", false, "", "", 0, ""},
    {"s:/h", false, "", "", 0, ""},
    {"s://", false, "", "", 0, ""},
    {"", false, "", "", 0, ""},
    // A port read by a pattern that then fails never reaches the result.
    {"s://h/a:80", true, "s", "h", 0, "/a:80"},
    // Ports beyond 16 bits, or with a sign, fail their pattern instead of wrapping.
    {"s://h:65535/x", true, "s", "h", 65535, "/x"},
    {"s://h:65536/x", true, "s", "h:65536", 0, "/x"},
    {"s://h:99999/x", true, "s", "h:99999", 0, "/x"},
    {"s://h:18446744073709551617/x", true, "s", "h:18446744073709551617", 0, "/x"},
    {"s://h:-1/x", true, "s", "h:-1", 0, "/x"},
    {"s://h:+80/x", true, "s", "h:+80", 0, "/x"},
    {"s://h:99999", true, "s", "h:99999", 0, "/"},
    {"s://h:-80", true, "s", "h:-80", 0, "/"},
    {"s://h:0/x", true, "s", "h", 0, "/x"},
    {"s://h:0080/x", true, "s", "h", 80, "/x"},
    // White space before the port is skipped, as a numeric conversion does.
    {"s://h: 80/x", true, "s", "h", 80, "/x"},
    // What follows the port is the path, whatever it starts with.
    {"s://h:80x", true, "s", "h", 80, "x"},
    {"s://h:8080?q=1", true, "s", "h", 8080, "?q=1"},
    // A port that is not a number: the host runs to the end (pattern 4).
    {"s://h:abc", true, "s", "h:abc", 0, "/"},
    // The host of the port patterns runs to the first ':' anywhere.
    {"s://[::1]:8080/x", true, "s", "[::1]:8080", 0, "/x"},
    {"s://h/p:q", true, "s", "h", 0, "/p:q"},
    // The path stops at a line feed; a host before a line feed keeps it.
    {"s://h/x\ny", true, "s", "h", 0, "/x"},
    {"s://h:80\n/x", true, "s", "h:80\n", 0, "/x"},
    {"s://h:80\n", true, "s", "h", 80, "/"},
    // Widths: a path beyond 255 bytes is cut; a host of 127 bytes fits, one more byte runs on
    // into the path.
    {"s://h" + kPath300, true, "s", "h", 0, kPath300.substr(0, 255)},
    {"s://" + kHost127 + ":1/x", true, "s", kHost127, 1, "/x"},
    {"s://" + kHost127 + "z:1/x", true, "s", kHost127, 0, "z:1/x"},
    {"s://" + kHost127 + "zz", true, "s", kHost127, 0, "zz"},
};

TEST(UriParse, Cases)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        Uri *uri = UriParse(c.text.c_str());
        EXPECT_EQ(uri != nullptr, c.fits);
        if (uri && c.fits) {
            EXPECT_EQ(uri->proto, c.proto);
            EXPECT_EQ(uri->host, c.host);
            EXPECT_EQ(uri->port, c.port);
            EXPECT_EQ(uri->path, c.path);
        }
        UriFree(uri);
    }
}

TEST(UriParse, RefusesNullAndUnfitTextWithEinval)
{
    errno = 0;
    EXPECT_EQ(UriParse(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(UriParse("no scheme here"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    UriFree(nullptr);
}

// Every field of the record is terminated within its width, whatever the input's lengths.
TEST(UriParse, FieldsStayWithinTheirWidths)
{
    std::string text = std::string(7, 'p') + "://" + std::string(500, 'h') + "/" +
                       std::string(500, 'x');
    Uri *uri = UriParse(text.c_str());
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(std::string(uri->proto), std::string(7, 'p'));
    EXPECT_EQ(std::string(uri->host), std::string(127, 'h'));
    EXPECT_EQ(std::string(uri->path).size(), 255u);
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(uri)), sizeof(Uri));
    UriFree(uri);
}

// Random texts built from the bytes that steer the patterns, against the same patterns run
// through the C library's sscanf.
TEST(UriParse, AgreesWithTheStandardConversions)
{
    const std::string pieces[] = {"s", "http", "abcdefgh", "://", ":", "/", "h", "x", "-",
                                  "+",  " ",    "\n",       "0",   "8", "65535", "65536",
                                  "99999", "?", "#", "[", "]", std::string(60, 'q')};
    std::mt19937 engine(11);
    for (int round = 0; round < 20000; round++) {
        std::string text = engine() % 4 ? "s://" : "";
        int count = static_cast<int>(engine() % 10);
        for (int i = 0; i < count; i++) {
            text += pieces[engine() % std::size(pieces)];
        }
        Uri *uri = UriParse(text.c_str());
        std::optional<Uri> expected = ReferenceUriParse(text.c_str());
        ASSERT_EQ(uri != nullptr, expected.has_value()) << text;
        if (uri) {
            EXPECT_TRUE(SameUri(*uri, *expected)) << text << ": " << Show(*uri) << " against "
                                                  << Show(*expected);
        }
        UriFree(uri);
    }
}

TEST(UriParse, SurvivesAllocationFailure)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        Uri *uri = UriParse("s://h:1/x");
        if (!uri) {
            return false;
        }
        bool right = uri->port == 1 && std::string(uri->path) == "/x";
        UriFree(uri);
        return right;
    });
}

}  // namespace
