// net_fetch: one bounded page fetch with the catalogue client, as the programs make it.
//
//   net_fetch URL [MAX_BYTES]
//
// Prints "status N", "final_url U" and "content_type T" (when there is one), a blank line and the body; on
// failure prints the Italian error text and the logged text on standard error and exits 1. The test seam's
// variables (KEL_DO_NET_CONNECT_TO, KEL_DO_NET_CA_FILE) apply as in every program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/page_fetch.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: net_fetch URL [MAX_BYTES]\n");
    return 2;
  }
  std::uint64_t cap = keldo::catalogue::kPageByteCap;
  if (argc == 3) cap = std::strtoull(argv[2], nullptr, 10);
  auto client = keldo::catalogue::catalogue_http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  auto page = keldo::catalogue::fetch_page_limited(*client, argv[1], cap);
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().text().c_str());
    for (const keldo::base::Error* e = page.error().cause.get(); e != nullptr; e = e->cause.get())
      std::fprintf(stderr, "  %s\n", e->internal.c_str());
    return 1;
  }
  std::printf("status %u\nfinal_url %s\n", page->status, page->final_url.c_str());
  if (page->content_type) std::printf("content_type %s\n", page->content_type->c_str());
  std::printf("\n");
  std::fwrite(page->body.data(), 1, page->body.size(), stdout);
  return 0;
}
