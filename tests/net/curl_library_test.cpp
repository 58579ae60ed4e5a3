// libcurl is looked up when the first client is made: a library that is missing or lacks an entry point the client
// calls is a clear error naming it and the package to install, never a crash at the first request.
#include "net/http/curl_library.hpp"

#include <gtest/gtest.h>

#include "net/http/http_client.hpp"

namespace keldo::net {
namespace {

TEST(CurlLibrary, AMissingOrUnsuitableLibraryIsAClearErrorNamingIt) {
  struct Case {
    const char* soname;
    const char* internal;
    const char* user;
  };
  const Case cases[] = {
      {"libkeldo-no-such-library.so.0", "libkeldo-no-such-library.so.0 could not be loaded",
       "manca la libreria libkeldo-no-such-library.so.0 (installa il pacchetto libcurl4)"},
      // A real library without curl's entry points, as an unrelated or far older library under that name would be.
      {"libm.so.6", "libm.so.6 has no curl_global_init", "la libreria libm.so.6 è troppo vecchia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    auto library = load_curl_library(c.soname);
    ASSERT_FALSE(library.has_value());
    EXPECT_NE(library.error().internal.find(c.internal), std::string::npos) << library.error().internal;
    ASSERT_TRUE(library.error().user.has_value());
    EXPECT_NE(library.error().user->find(c.user), std::string::npos) << *library.error().user;
  }
}

TEST(CurlLibrary, TheSystemLibraryIsLoadedOnceAndServesEveryClient) {
  auto first = curl_library();
  ASSERT_TRUE(first.has_value()) << first.error().internal;
  auto again = curl_library();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(&curl(), *first);
  CURL* handle = curl().easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl().easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  curl().easy_cleanup(handle);
  EXPECT_TRUE(HttpClient::create({}).has_value());
}

}  // namespace
}  // namespace keldo::net
