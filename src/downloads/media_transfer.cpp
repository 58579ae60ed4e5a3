/*
 * Turns an episode page into the address of a media file and opens that file as a stream for the
 * caller to read. Requests pass a URL policy first, then take a connection permit, and the policy
 * is applied again to the hops through a callback. The permits count against one mutex-guarded
 * state shared by HostSlots and the permits themselves, which limits connections per host and in
 * total and returns a place when a permit is destroyed. Resolution runs first and yields a checked
 * address; the two media functions then open it, one waiting and retrying, the other giving up
 * when no place is free.
 */
#include "downloads/media_transfer.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "catalogue/episode_page.hpp"
#include "catalogue/providers.hpp"
#include "keldo/version.hpp"
#include "net/http/address_policy.hpp"
#include "net/url/url.hpp"

namespace keldo::downloads {
using base::text_error;

namespace {

std::unexpected<base::Error> failure(std::string text) { return std::unexpected(text_error(std::move(text))); }

// The text is what the user reads; the transport error stays attached as its cause.
std::unexpected<base::Error> failure_from(std::string text, const net::HttpError& cause) {
  return std::unexpected(base::with_cause(text_error(std::move(text)), cause.to_error()));
}

// Accepts tab and 0x20 to 0x7E. Bytes from 0x80 up fail whether char is signed (they are negative,
// below 0x20) or unsigned (above 0x7E). An empty value passes.
bool is_visible_or_tab(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

std::string downloader_user_agent() { return std::string("Kel-Do downloader/") + base::kProgramVersion; }

// Builds two clients from one set of options: the first may follow redirects up to the limit, the
// second follows none. The caller's other options are kept, but user agent, timeouts, address
// policy and redirects are overwritten here.
base::Result<DownloaderClient> downloader_http_client(std::chrono::milliseconds timeout, net::HttpClientOptions base) {
  base.user_agent = downloader_user_agent();
  base.total_timeout = timeout;
  base.connect_timeout = timeout;
  base.address_policy = net::AddressPolicy::no_private;
  base.max_redirects = kDownloaderRedirects;
  auto pages = net::HttpClient::create(base);
  if (!pages) return std::unexpected(pages.error());
  // Must come after the pages client is created, or that client would lose its redirects as well.
  base.max_redirects = 0;
  auto services = net::HttpClient::create(base);
  if (!services) return std::unexpected(services.error());
  return DownloaderClient{std::move(*pages), std::move(*services), false};
}

// Judges the URL by its text alone and resolves no name. A public-looking name that leads to a
// private address is left to the client's own address policy.
base::Result<void> check_download_url(std::string_view url, bool allow_private) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return failure("URL download non valido");
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->has_credentials())
    return failure("URL download non supportato");
  // Allowing private destinations lifts the host checks below; the scheme and credentials rules
  // above still hold.
  if (allow_private) return {};
  // The host as the parser serialised it: every numeric IPv4 spelling has become dotted decimal by now.
  const std::string host = base::to_lower(parsed->hostname());
  // Matches the name itself and its subdomains. The leading dot matters: a name that merely ends
  // in the same letters, such as "mylocalhost", is not refused.
  bool refused = host == "localhost" || host.ends_with(".localhost");
  if (auto v4 = parsed->ipv4()) {
    // The address is one 32-bit number with the first octet on top: 0x7F000001 splits into 127, 0,
    // 0, 1.
    const net::Ipv4Bytes b{static_cast<std::uint8_t>(*v4 >> 24), static_cast<std::uint8_t>(*v4 >> 16),
                           static_cast<std::uint8_t>(*v4 >> 8), static_cast<std::uint8_t>(*v4)};
    refused = refused || net::is_private_destination_ipv4(b);
  }
  if (auto v6 = parsed->ipv6()) {
    net::Ipv6Bytes b{};
    for (std::size_t i = 0; i < 8; ++i) {
      // Each 16-bit group is stored high byte first: a first group of 0xFE80 gives b[0] = 0xFE and
      // b[1] = 0x80.
      b[2 * i] = static_cast<std::uint8_t>((*v6)[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>((*v6)[i]);
    }
    refused = refused || net::is_private_destination_ipv6(b);
  }
  if (refused) return failure("Destinazione privata non supportata");
  return {};
}

base::Error transfer_error(const net::HttpError& error) {
  // Default text for the kinds not singled out below; the original error goes along as the cause
  // in each case.
  std::string text = "Non riesco a raggiungere il server download";
  if (error.kind == net::HttpErrorKind::timeout) text = "Il server download non ha risposto entro il limite";
  if (error.kind == net::HttpErrorKind::cancelled) text = "Download annullato";
  if (error.kind == net::HttpErrorKind::refused_address) text = "Destinazione privata non supportata";
  return base::with_cause(text_error(std::move(text)), error.to_error());
}

// ---- connection slots ----

struct HostSlots::Shared {
  // The limits, timing and clock are set by the HostSlots constructor and only read afterwards, so
  // timing() takes no lock. The counters, tickets and waiting map change only under the mutex.
  std::uint32_t per_host;
  std::uint32_t total_limit;
  SlotTiming timing;
  const base::Clock* clock;
  mutable std::mutex mutex;
  // Notified when a permit is released, when a waiter cancels, and when a grant leaves others
  // waiting.
  std::condition_variable changed;
  std::uint32_t total = 0;
  // Open connections by lowercased host name. An entry is erased when its count falls to zero, so
  // an absent host means none held.
  std::map<std::string, std::uint32_t, std::less<>> hosts;
  // Waiting requests by arrival, with their hosts: a freed connection goes to the oldest that may take it, so an
  // episode that has waited is never overtaken by one claimed after it.
  std::uint64_t next_ticket = 0;
  // Ordered by ticket, so walking it from the start meets the oldest request first.
  std::map<std::uint64_t, std::string> waiting;

  // The caller must hold the mutex. With 2 per host and 3 in total, two connections on host A
  // leave no room for A but one place for host B.
  bool room_for(std::string_view host) const {
    auto it = hosts.find(host);
    return total < total_limit && (it == hosts.end() ? 0 : it->second) < per_host;
  }
};

HostSlots::HostSlots(std::uint32_t per_host, std::uint32_t total, SlotTiming timing)
    : shared_(std::make_shared<Shared>()) {
  shared_->per_host = per_host;
  shared_->total_limit = total;
  shared_->timing = timing;
  // Only this pointer gets the fallback clock; timing.clock may stay null, which is why
  // cancellable_sleep repeats the choice.
  shared_->clock = timing.clock ? timing.clock : &base::system_clock();
}

std::uint32_t HostSlots::held_total() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->total;
}

std::uint32_t HostSlots::held_for(std::string_view host) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->hosts.find(host);
  return it == shared_->hosts.end() ? 0 : it->second;
}

std::size_t HostSlots::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting.size();
}

const SlotTiming& HostSlots::timing() const { return shared_->timing; }

// Takes over a place already counted by the caller; it does not count one itself. Sharing
// ownership of the state lets a permit outlive the HostSlots it came from.
ConnectionPermit::ConnectionPermit(std::shared_ptr<HostSlots::Shared> slots, std::string host)
    : slots_(std::move(slots)), host_(std::move(host)) {}

// The moved-from permit is left with a null slots_, so its destructor returns nothing and the
// place is given back once.
ConnectionPermit::ConnectionPermit(ConnectionPermit&& other) noexcept
    : slots_(std::move(other.slots_)), host_(std::move(other.host_)) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
  // Without this test a self-assignment would release the connection the permit still stands for.
  if (this != &other) {
    // The place held so far is returned before the new one is taken over; overwriting slots_
    // directly would leave it counted forever.
    release();
    slots_ = std::move(other.slots_);
    host_ = std::move(other.host_);
  }
  return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

// May be called again without effect: slots_ is null once the place is returned or moved away.
void ConnectionPermit::release() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->mutex);
    if (slots_->total > 0) --slots_->total;
    auto it = slots_->hosts.find(host_);
    // The decrement happens inside the condition, so it must stay behind the end() test.
    if (it != slots_->hosts.end() && --it->second == 0) slots_->hosts.erase(it);
  }
  // Wakes every waiter, because a single one woken might be waiting for a host that is still full.
  // The state is let go only after this call, as this permit may be its last owner.
  slots_->changed.notify_all();
  slots_.reset();
}

// Waits in arrival order, but a request is held back only by older ones that could go now. If
// ticket 5 waits for a full host A and ticket 6 wants a free host B, 6 goes first; once A has
// room, 5 takes precedence again.
base::Result<ConnectionPermit> acquire_host_connection(HostSlots& slots, std::string_view url,
                                                       const std::atomic<bool>& cancel) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return failure("Destinazione download non valida");
  std::string host = base::to_lower(parsed->hostname());
  HostSlots::Shared& s = *slots.shared_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t ticket = s.next_ticket++;
  // Each way out of the loop must erase this ticket; one left behind would hold back younger
  // requests whenever its host had room.
  s.waiting.emplace(ticket, host);
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) {
      s.waiting.erase(ticket);
      lock.unlock();
      s.changed.notify_all();  // an older waiter's leaving may be what a younger one waits for
      return failure("Download annullato");
    }
    // Looks for an older request that could take a place now and stops at the first found. This
    // request then waits even if its own host has room.
    bool older_may_take = false;
    for (auto it = s.waiting.begin(); it != s.waiting.end() && it->first < ticket && !older_may_take; ++it)
      older_may_take = s.room_for(it->second);
    if (!older_may_take && s.room_for(host)) {
      // Leaving the queue and raising both counters happen under the same lock as the test above,
      // so two waiters cannot take the same place.
      s.waiting.erase(ticket);
      ++s.total;
      ++s.hosts[host];
      const bool others = !s.waiting.empty();
      lock.unlock();
      if (others) s.changed.notify_all();  // a younger waiter held back for this one may go on another host
      return ConnectionPermit(slots.shared_, std::move(host));
    }
    // Wakes on a notification or after slot_wait, whichever comes first, and the loop tests
    // everything again. Setting the cancel flag notifies nobody here, so slot_wait bounds how late
    // a cancellation is noticed.
    s.clock->wait_until(s.changed, lock, s.clock->steady_now() + s.timing.slot_wait);
  }
}

// Takes a place only if one is free at this moment, without waiting. An unusable URL gives the
// same empty answer as a full host.
std::optional<ConnectionPermit> try_extra_host_connection(HostSlots& slots, std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return std::nullopt;
  std::string host = base::to_lower(parsed->hostname());
  HostSlots::Shared& s = *slots.shared_;
  std::lock_guard lock(s.mutex);
  // One waiting request, even for another host, is enough to refuse: extra connections must not
  // take places from episodes in the queue.
  if (!s.waiting.empty() || !s.room_for(host)) return std::nullopt;
  ++s.total;
  ++s.hosts[host];
  return ConnectionPermit(slots.shared_, std::move(host));
}

namespace {

// Sleeps `total` on the slots' clock in steps, ending early with "Download annullato".
base::Result<void> cancellable_sleep(const HostSlots& slots, std::chrono::milliseconds total,
                                     const std::atomic<bool>& cancel) {
  const base::Clock& clock = slots.timing().clock ? *slots.timing().clock : base::system_clock();
  // Local to this call and notified by no one; they exist only because the clock's wait needs
  // them.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  const auto end = clock.steady_now() + total;
  for (;;) {
    // Tested before the time, so a cancellation wins even when the pause is already over.
    if (cancel.load(std::memory_order_acquire)) return failure("Download annullato");
    const auto now = clock.steady_now();
    if (now >= end) return {};
    // The last step is cut to the end: a pause of 250 ms in steps of 100 ms waits 100, 100 and 50.
    clock.wait_until(cv, lock, std::min(end, now + slots.timing().retry_step));
  }
}

// A URL check for every hop of one request; the refusal's text is kept for the caller.
struct HopPolicy {
  bool allow_private;
  // Shared between this object and the callback given to the request, so a refusal recorded inside
  // the callback can be read by request_error afterwards. Empty until a hop is refused.
  std::shared_ptr<std::optional<base::Error>> refusal = std::make_shared<std::optional<base::Error>>();

  std::function<bool(std::string_view)> check() const {
    return [allow = allow_private, refusal = refusal](std::string_view hop) {
      auto ok = check_download_url(hop, allow);
      if (!ok) *refusal = ok.error();
      return ok.has_value();
    };
  }
};

// The policy, a permit, and the policy again: the wait for the permit may have been long.
base::Result<ConnectionPermit> guarded_permit(std::string_view url, bool allow_private, HostSlots& slots,
                                              const std::atomic<bool>& cancel) {
  // Checked before queueing too, so a refused URL does not take a ticket.
  if (auto ok = check_download_url(url, allow_private); !ok) return std::unexpected(ok.error());
  auto permit = acquire_host_connection(slots, url, cancel);
  if (!permit) return std::unexpected(permit.error());
  if (auto ok = check_download_url(url, allow_private); !ok) return std::unexpected(ok.error());
  return permit;
}

// The error of a failed blocking request: the policy's own refusal, else the transfer text.
base::Error request_error(const net::HttpError& error, const HopPolicy& policy) {
  // The general transfer text would hide why a hop was refused, so the recorded reason is
  // preferred when there is one.
  if (error.kind == net::HttpErrorKind::refused_url && *policy.refusal) return **policy.refusal;
  return transfer_error(error);
}

// Form encoding of one query value.
std::string form_encoded(std::string_view text) {
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up give two hex digits: the UTF-8 text "a b&é"
  // becomes "a+b%26%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One set of messages per service, so that call_service can serve both. The status text is
// formatted at run time, so its single placeholder is not checked at compile time.
struct ServiceTexts {
  const char* status;  // with "{}" for the code
  const char* not_json;
  const char* too_large;
  const char* bad_json;
  const char* incoherent;
};

constexpr ServiceTexts kPlayerTexts{"Il servizio player ha risposto con HTTP {}",
                                    "Il servizio player non ha restituito JSON",
                                    "Il servizio player supera il limite consentito",
                                    "Il servizio player ha restituito JSON non valido",
                                    "Endpoint player non coerente con la pagina episodio"};
constexpr ServiceTexts kDownloadTexts{"Il servizio download ha risposto con HTTP {}",
                                      "Il servizio download non ha restituito JSON",
                                      "Il servizio download supera il limite consentito",
                                      "Il servizio download ha restituito JSON non valido",
                                      "Endpoint download non coerente con la pagina episodio"};

// One request to a service of the site: endpoint and referer of one origin, no redirect followed, a JSON answer
// of at most 2 MiB. Returns the answer's text.
base::Result<std::string> call_service(const DownloaderClient& client, net::HttpRequest request,
                                       std::string_view endpoint, std::string_view referer, const ServiceTexts& texts,
                                       HostSlots& slots, const std::atomic<bool>& cancel) {
  if (auto ok = check_download_url(endpoint, client.allow_private); !ok) return std::unexpected(ok.error());
  if (auto ok = check_download_url(referer, client.allow_private); !ok) return std::unexpected(ok.error());
  auto permit = acquire_host_connection(slots, endpoint, cancel);
  if (!permit) return std::unexpected(permit.error());
  // Both addresses are checked again because the wait for the permit may have been long.
  if (auto ok = check_download_url(endpoint, client.allow_private); !ok) return std::unexpected(ok.error());
  if (auto ok = check_download_url(referer, client.allow_private); !ok) return std::unexpected(ok.error());
  auto endpoint_url = net::Url::parse(endpoint);
  auto referer_url = net::Url::parse(referer);
  // Origin means scheme, host and port together, so the same host on another port is refused. This
  // keeps the page's cookie and token from being sent to a different origin than the referer's.
  if (!endpoint_url || !referer_url || endpoint_url->origin() != referer_url->origin()) return failure(texts.incoherent);

  HopPolicy policy{client.allow_private};
  request.allow_url = policy.check();
  request.follow_redirects = false;
  request.max_body_bytes = kDownloadPageCap;
  request.refuse_declared_length_over_cap = true;
  request.skip_body_unless_success = true;
  auto response = client.services.send(request);
  if (!response) {
    const net::HttpError& e = response.error();
    if (e.kind == net::HttpErrorKind::too_large) {
      // An error status outranks the size: an oversized body on a 503 is reported as HTTP 503, not
      // as an answer over the limit.
      if (e.status && !success(*e.status)) return failure_from(fmt::format(fmt::runtime(texts.status), *e.status), e);
      return failure_from(texts.too_large, e);
    }
    return std::unexpected(request_error(e, policy));
  }
  if (!success(response->status)) return failure(fmt::format(fmt::runtime(texts.status), response->status));
  auto type = response->headers.first("Content-Type");
  // Compares the beginning only, so a charset parameter after the type is accepted; a missing
  // header is refused.
  if (!type || !is_visible_or_tab(*type) || !base::to_lower(*type).starts_with("application/json"))
    return failure(texts.not_json);
  // Parsed only to validate it. The text itself is returned, and the callers hand it to the
  // catalogue readers.
  if (!base::json::parse(response->body)) return failure(texts.bad_json);
  return std::move(response->body);
}

// Returns the first match, ignoring ASCII case. The view points into the given pairs, which must
// outlive it.
std::optional<std::string_view> named(const std::vector<catalogue::NameValue>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (base::ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace

// Builds a Cookie value from the name=value parts and drops the attributes: "a=1; Path=/" and
// "b=2" give "a=1; b=2". Unusable entries are skipped one by one; if none is left the result is
// empty and callers send no Cookie header.
std::optional<std::string> cookie_from_set_cookie(const net::HeaderList& headers) {
  std::string joined;
  for (std::string_view value : headers.all("Set-Cookie")) {
    if (!is_visible_or_tab(value)) continue;
    std::string_view pair = value.substr(0, value.find(';'));
    if (pair.size() > 1024) continue;
    const std::size_t eq = pair.find('=');
    // Skips a pair without "=", with an empty name or with an empty value.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) continue;
    if (pair.find_first_of("\r\n") != std::string_view::npos) continue;
    if (!joined.empty()) joined += "; ";
    joined += pair;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

base::Result<DownloadedPage> fetch_download_page(const DownloaderClient& client, std::string_view url,
                                                 HostSlots& slots, const std::atomic<bool>& cancel) {
  // Held until the function returns, so the place stays taken while the page is read.
  auto permit = guarded_permit(url, client.allow_private, slots, cancel);
  if (!permit) return std::unexpected(permit.error());
  HopPolicy policy{client.allow_private};
  net::HttpRequest request;
  request.url = std::string(url);
  request.allow_url = policy.check();
  request.max_body_bytes = kDownloadPageCap;
  request.refuse_declared_length_over_cap = true;
  request.skip_body_unless_success = true;
  auto response = client.pages.send(request);
  if (!response) {
    const net::HttpError& e = response.error();
    if (e.kind == net::HttpErrorKind::too_large) {
      if (e.status && !success(*e.status))
        return failure_from(fmt::format("La pagina del download ha risposto con HTTP {}", *e.status), e);
      return failure_from("La pagina del download supera il limite consentito", e);
    }
    return std::unexpected(request_error(e, policy));
  }
  if (!success(response->status))
    return failure(fmt::format("La pagina del download ha risposto con HTTP {}", response->status));
  DownloadedPage page;
  // The catalogue readers are given this address rather than the one requested, since redirects
  // may have changed it.
  page.final_url = response->url;
  page.cookie = cookie_from_set_cookie(response->headers);
  if (!base::is_valid_utf8(response->body)) return failure("La pagina del download non è testo valido");
  page.text = std::move(response->body);
  return page;
}

namespace {

// The media address a service answered: it must be there and pass the policy.
base::Result<std::string> service_media(std::optional<std::string> url, bool allow_private) {
  if (!url) return failure("Il servizio non espone un file HTTP");
  if (auto ok = check_download_url(*url, allow_private); !ok) return std::unexpected(ok.error());
  return std::move(*url);
}

}  // namespace

// Needs the referer, token and episode id found in the page and fails before any request if one is
// missing. The address comes from the JSON answer and is checked before it is returned.
base::Result<std::string> request_episode_info(const DownloaderClient& client, const catalogue::EpisodeInfoRequest& r,
                                               const std::optional<std::string>& cookie, HostSlots& slots,
                                               const std::atomic<bool>& cancel) {
  auto referer = named(r.headers, "Referer");
  auto token = named(r.headers, "CSRF-Token");
  auto id = named(r.query, "id");
  if (!referer) return failure("La pagina episodio non dichiara il referer");
  if (!token) return failure("La pagina episodio non dichiara il token CSRF");
  if (!id) return failure("La pagina episodio non dichiara l'episodio");
  auto endpoint = net::Url::parse(r.url);
  if (!endpoint) return failure("URL download non valido");
  std::string query(endpoint->query().value_or(""));
  // A query already on the endpoint is kept: "x=1" with the id "A b" becomes "x=1&id=A+b&alt=0".
  if (!query.empty()) query += "&";
  query += "id=" + form_encoded(*id) + "&alt=0";
  endpoint->set_search(query);
  net::HttpRequest request;
  request.url = std::string(endpoint->href());
  request.headers.add("csrf-token", std::string(*token));
  request.headers.add("Referer", std::string(*referer));
  request.headers.add("X-Requested-With", "XMLHttpRequest");
  request.headers.add("Accept", "application/json, text/javascript, */*; q=0.01");
  if (cookie) request.headers.add("Cookie", *cookie);
  // The address without the added query is enough for the checks and the permit, because only the
  // query differs from the one requested.
  auto answer = call_service(client, std::move(request), r.url, *referer, kPlayerTexts, slots, cancel);
  if (!answer) return std::unexpected(answer.error());
  return service_media(catalogue::episode_info_grabber_url(*answer), client.allow_private);
}

base::Result<std::string> request_download_link(const DownloaderClient& client, const catalogue::DownloadApiRequest& r,
                                                const std::optional<std::string>& cookie, HostSlots& slots,
                                                const std::atomic<bool>& cancel) {
  // The key is needed later to pick the link out of the answer, so its absence is reported before
  // a request is spent.
  if (!r.episode_key) return failure("La pagina episodio non dichiara il numero dell'episodio");
  net::HttpRequest request;
  request.method = "POST";
  request.url = r.url;
  request.headers.add("csrf-token", r.csrf_token);
  request.headers.add("Referer", r.referer);
  request.headers.add("X-Requested-With", "XMLHttpRequest");
  request.headers.add("Accept", "application/json, text/javascript, */*; q=0.01");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  if (cookie) request.headers.add("Cookie", *cookie);
  auto answer = call_service(client, std::move(request), r.url, r.referer, kDownloadTexts, slots, cancel);
  if (!answer) return std::unexpected(answer.error());
  return service_media(catalogue::download_links_from_json(*answer, *r.episode_key), client.allow_private);
}

// Tries three routes in order: the episode info service, the download service, then the download
// button and its second page. A reader returns an error, an empty value when the page does not
// offer its route, or the route itself. The first route offered decides; if it fails, the later
// ones are not tried.
base::Result<std::string> resolve_media_url(std::string_view source_url, std::string_view episode_page_url,
                                            const DownloaderClient& client, HostSlots& slots,
                                            const std::atomic<bool>& cancel) {
  if (!catalogue::is_provider_source_url(catalogue::kCatalogueProvider, source_url))
    return failure("Fonte download non supportata");
  auto page = fetch_download_page(client, episode_page_url, slots, cancel);
  if (!page) return std::unexpected(page.error());
  auto info = catalogue::episode_info_request(page->final_url, page->text);
  if (!info) return std::unexpected(info.error());
  // The first dereference opens the Result, the second the optional inside it; an empty optional
  // moves on to the next route.
  if (*info) return request_episode_info(client, **info, page->cookie, slots, cancel);
  auto api = catalogue::download_api_request(page->final_url, page->text);
  if (!api) return std::unexpected(api.error());
  if (*api) return request_download_link(client, **api, page->cookie, slots, cancel);

  auto button = catalogue::download_button_link(page->final_url, page->text);
  if (!button) return std::unexpected(button.error());
  if (!*button) return failure("Pagina download non disponibile");
  // The first page's permit is already returned by now, so this request does not hold two places
  // at once.
  auto download_page = fetch_download_page(client, **button, slots, cancel);
  if (!download_page) return std::unexpected(download_page.error());
  auto link = catalogue::labelled_download_link(download_page->final_url, download_page->text);
  if (!link) return std::unexpected(link.error());
  if (!*link) return failure("File HTTP non disponibile");
  // The service routes make this check in service_media; here it is made directly, so each route
  // returns an address that passed the policy.
  if (auto ok = check_download_url(**link, client.allow_private); !ok) return std::unexpected(ok.error());
  return std::move(**link);
}

// With first 100 and last 199 the result is "bytes=100-199", both ends included, which is 100
// bytes; an open range gives "bytes=100-". No range means no header and a request for the whole
// file.
std::optional<std::string> MediaRange::header() const {
  switch (kind) {
    case Kind::none: return std::nullopt;
    case Kind::from: return fmt::format("bytes={}-", first);
    case Kind::between: return fmt::format("bytes={}-{}", first, last);
  }
  return std::nullopt;
}

namespace {

net::HttpRequest media_request(std::string_view url, const MediaRange& range,
                               const std::optional<std::string>& validator, const HopPolicy& policy) {
  net::HttpRequest request;
  request.url = std::string(url);
  request.headers.add("User-Agent", downloader_user_agent());
  if (auto value = range.header()) request.headers.add("Range", *value);
  // If the validator no longer matches, a server following HTTP ignores the range and sends the
  // whole file with status 200. The caller must look at the status before treating the body as the
  // requested part.
  if (validator) request.headers.add("If-Range", *validator);
  request.allow_url = policy.check();
  // Media files can be of any size and are read as a stream, so the cap used for pages does not
  // apply.
  request.max_body_bytes = UINT64_MAX;
  request.refuse_declared_length_over_cap = false;
  request.stall_bytes = kMediaStallBytes;
  return request;
}

}  // namespace

// Makes a single attempt and has three outcomes: an error, an empty value when no place is free,
// or an open response. The status is not examined here, so the caller must check it.
base::Result<std::optional<MediaResponse>> fetch_media_extra(const DownloaderClient& client, std::string_view url,
                                                             const MediaRange& range,
                                                             const std::optional<std::string>& validator,
                                                             HostSlots& slots) {
  using Found = std::optional<MediaResponse>;
  if (auto ok = check_download_url(url, client.allow_private); !ok) return std::unexpected(ok.error());
  auto permit = try_extra_host_connection(slots, url);
  if (!permit) return Found{};
  HopPolicy policy{client.allow_private};
  auto stream = client.pages.open_stream(media_request(url, range, validator, policy));
  if (!stream) return std::unexpected(request_error(stream.error(), policy));
  return Found{MediaResponse{std::move(*permit), std::move(*stream)}};
}

// Makes up to three attempts, repeating after most transport errors and after status 429 or 5xx.
// Other statuses are returned at once, error statuses included, so the caller must check what it
// got.
base::Result<MediaResponse> fetch_media(const DownloaderClient& client, std::string_view url, const MediaRange& range,
                                        const std::optional<std::string>& validator, HostSlots& slots,
                                        const std::atomic<bool>& cancel) {
  if (auto ok = check_download_url(url, client.allow_private); !ok) return std::unexpected(ok.error());
  for (int i = 0;; ++i) {
    if (cancel.load(std::memory_order_acquire)) return failure("Download annullato");
    // Each attempt queues with a new ticket, behind the requests already waiting at that moment.
    auto permit = acquire_host_connection(slots, url, cancel);
    if (!permit) return std::unexpected(permit.error());
    HopPolicy policy{client.allow_private};
    auto stream = client.pages.open_stream(media_request(url, range, validator, policy));
    if (!stream) {
      const net::HttpError& e = stream.error();
      // A refused address is refused again on every try: it ends the request at once.
      if (e.kind == net::HttpErrorKind::refused_url || e.kind == net::HttpErrorKind::refused_address ||
          e.kind == net::HttpErrorKind::cancelled || i >= 2)
        return std::unexpected(request_error(e, policy));
    } else {
      const std::uint16_t status = stream->status();
      // On the third attempt even a 429 or 5xx response is handed over. The permit travels with
      // the stream, so the place stays taken until the caller drops the response.
      if (i >= 2 || !(status == 429 || (status >= 500 && status <= 599)))
        return MediaResponse{std::move(*permit), std::move(*stream)};
    }
    stream = std::unexpected(net::HttpError{});  // the response goes before its permit
    // Returns the place before the pause, so another request can use the connection meanwhile.
    permit = std::unexpected(base::Error{});
    // The pause doubles: with a base of 500 ms it is 500 ms after the first attempt and 1000 ms
    // after the second. The third attempt always returns, so no pause follows it.
    if (auto slept = cancellable_sleep(slots, slots.timing().retry_base * (1 << i), cancel); !slept)
      return std::unexpected(slept.error());
  }
}

}  // namespace keldo::downloads
