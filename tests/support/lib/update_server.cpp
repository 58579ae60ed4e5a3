/*
 * Signs a release, builds its JSON manifest and routes both on a loopback HTTPS server, bending
 * one detail when a lie is asked for. publish() writes the payload to disk for signing, then
 * serves manifest and installer from memory. The settings from environment() steer a program's
 * requests to this server and name the CA file written by the constructor.
 */
#include "update_server.hpp"

#include <fstream>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "test_pki.hpp"

namespace keldo::test {

namespace fs = std::filesystem;

FakeUpdateServer::FakeUpdateServer(SigningKey key, fs::path work_dir)
    : key_(std::move(key)), work_dir_(std::move(work_dir)), server_(std::make_unique<LoopbackServer>()) {
  fs::create_directories(work_dir_);
  ca_file_ = write_test_ca_file(work_dir_ / "update-ca.pem");
  stall_ = std::make_shared<Gate>();
}

std::string FakeUpdateServer::publish(const Release& release, Lie lie) {
  const fs::path payload_file = work_dir_ / "payload.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // sign_file reads it.
  std::ofstream(payload_file, std::ios::binary | std::ios::trunc) << release.payload;
  // A `signed_version` that differs from `version` makes the signed comment contradict the
  // manifest.
  std::string comment = "file:setup.exe\tversion:" + (release.signed_version.empty() ? release.version : release.signed_version);
  const std::string signature =
      release.signature_file ? *release.signature_file : sign_file(key_, payload_file, comment, release.legacy);

  std::string url = std::string("https://") + kUpdateHost + "/setup.exe";
  if (lie == Lie::cdn_host) url = "https://cdn.kel-do.example/setup.exe";
  if (lie == Lie::plain_http) url = std::string("http://") + kUpdateHost + "/setup.exe";
  if (lie == Lie::other_port) url = std::string("https://") + kUpdateHost + ":8443/setup.exe";

  base::json::Object entry;
  entry.push_back("url", url);
  entry.push_back("signature", base::base64_encode(signature));
  base::json::Object targets;
  targets.push_back(kUpdateTarget, base::json::Value(std::move(entry)));
  base::json::Object manifest;
  manifest.push_back("version", release.version);
  manifest.push_back("notes", release.notes ? base::json::Value(*release.notes) : base::json::Value());
  manifest.push_back("pub_date", "2026-12-31T00:00:00Z");
  manifest.push_back("targets", base::json::Value(std::move(targets)));
  manifest_ = base::json::write_pretty(base::json::Value(std::move(manifest)));
  // Trailing spaces leave the JSON valid, so size is the one thing wrong: 1 MiB of padding plus
  // the text itself exceeds 1 MiB.
  if (lie == Lie::oversized_manifest) manifest_ += std::string(1024 * 1024, ' ');
  server_->route(kUpdateHost, "/latest.json", ScriptedResponse::ok(manifest_, "application/json"));

  ScriptedResponse payload = ScriptedResponse::ok(release.payload, "application/octet-stream");
  if (lie == Lie::cut_body) {
    payload.mode = ScriptedResponse::Body::cut;
    // The full length is declared but half the bytes are served: a payload of 3000 announces 3000
    // and carries 1500.
    payload.declared_length = release.payload.size();
    payload.body = release.payload.substr(0, release.payload.size() / 2);
  }
  if (lie == Lie::stalled_payload) {
    payload.stall_after = 1000;
    payload.stall_gate = stall_;
  }
  server_->route(kUpdateHost, "/setup.exe",
                 lie == Lie::redirect_off_origin ? ScriptedResponse::redirect("https://cdn.kel-do.example/setup.exe")
                                                 : payload);
  // Routed whatever the lie, so a client that does follow `cdn_host` or `redirect_off_origin` gets
  // the genuine payload rather than a missing route.
  server_->route("cdn.kel-do.example", "/setup.exe", ScriptedResponse::ok(release.payload, "application/octet-stream"));
  return signature;
}

void FakeUpdateServer::release_stall() { stall_->open(); }

std::vector<std::pair<std::string, std::string>> FakeUpdateServer::environment() const {
  return {{"KEL_DO_NET_CONNECT_TO", server_->connect_to_entry("", 443)}, {"KEL_DO_NET_CA_FILE", ca_file_.string()}};
}

}  // namespace keldo::test
