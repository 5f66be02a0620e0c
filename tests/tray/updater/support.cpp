#include "tests/tray/updater/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sodium.h>
#include <zip.h>

namespace cinevo::updater::test {

// A Unix symbolic link's mode (S_IFLNK | 0777), which Windows headers do not name.
constexpr zip_uint32_t kUnixSymlink = 0120777;

#ifdef _WIN32
namespace {

// Wine's own export: the Unix path of a Windows one.
std::string unix_path(const std::filesystem::path& path) {
  using Fn = char*(CDECL*)(const wchar_t*);
  static const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) throw std::runtime_error("not running under Wine");
  char* name = fn(path.wstring().c_str());
  if (name == nullptr) throw std::runtime_error("no Unix path for " + path.string());
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Wine starts a Unix program that CreateProcess is given but cannot wait for it, so the script
// leaves its status in a file, written last, that is waited for (at most two minutes).
std::string run(const std::string& command) {
  std::string translated = command;
  auto temp = std::filesystem::temp_directory_path().string();
  while (!temp.empty() && temp.back() == '\\') temp.pop_back();
  replace_all(translated, temp, unix_path(temp));
  // The tests' commands hold no backslashes of their own, only those of Windows paths.
  replace_all(translated, "\\", "/");

  cinevo::test::TempDir dir;
  const std::string d = unix_path(dir.path());
  write_text(dir.path() / "script.sh",
             "PATH=/usr/local/bin:/usr/bin:/bin\n( " + translated + " ) >'" + d +
                 "/output' 2>&1\necho $? >'" + d + "/status.part' && mv '" + d +
                 "/status.part' '" + d + "/status'\n");
  std::wstring line = L"/bin/sh \"" + std::filesystem::path(d + "/script.sh").wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    throw std::runtime_error("could not start /bin/sh for: " + command);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const auto status_file = dir.path() / "status";
  for (int i = 0; i < 12000 && !std::filesystem::exists(status_file); ++i) Sleep(10);
  if (!std::filesystem::exists(status_file))
    throw std::runtime_error("command did not finish: " + command);
  const std::string output = read_text(dir.path() / "output");
  if (std::stoi(read_text(status_file)) != 0)
    throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}
#else
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}

#endif

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

#ifndef _WIN32
const Pki& Pki::get() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    const auto d = p->dir.path();
    const std::string q = "'" + d.string() + "'";
    run("cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=cinevo-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    const auto leaf = [&](const std::string& name, const std::string& san) {
      write_text(d / (name + ".ext"), "subjectAltName=" + san +
                                          "\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
      run("cd " + q + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" +
          " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
          " && openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
          " -days 2 -out " + name + ".crt -extfile " + name + ".ext");
    };
    leaf("server", "IP:127.0.0.1,DNS:localhost");
    leaf("other", "DNS:other.example");
    p->ca_cert = d / "ca.crt";
    p->server_cert = d / "server.crt";
    p->server_key = d / "server.key";
    p->other_host_cert = d / "other.crt";
    p->other_host_key = d / "other.key";
    return p;
  }();
  return *pki;
}

TestServer::TestServer(bool other_host_cert) {
  const auto& pki = Pki::get();
  const auto& cert = other_host_cert ? pki.other_host_cert : pki.server_cert;
  const auto& key = other_host_cert ? pki.other_host_key : pki.server_key;
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test server certificate not usable");
}

TestServer::~TestServer() {
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string TestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::stall(std::chrono::milliseconds limit) const {
  const auto step = std::chrono::milliseconds(20);
  for (auto waited = std::chrono::milliseconds(0); waited < limit && !stopping_; waited += step)
    std::this_thread::sleep_for(step);
}

#endif

Minisign::Minisign() {
  const auto make = [&](const std::string& name) {
    MinisignKey k;
    k.pub = dir_.path() / (name + ".pub");
    k.sec = dir_.path() / (name + ".key");
    run("minisign -G -W -f -p '" + k.pub.string() + "' -s '" + k.sec.string() + "'");
    k.pub_text = read_text(k.pub);
    k.pub_base64 = base64(k.pub_text);
    return k;
  };
  a_ = make("a");
  b_ = make("b");
}

std::string Minisign::sign(const MinisignKey& key, std::string_view data, bool legacy,
                           const std::string& trusted_comment) const {
  static std::atomic<int> counter{0};
  const auto file = dir_.path() / ("data-" + std::to_string(counter++));
  const auto sig = file.string() + ".minisig";
  write_text(file, data);
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + key.sec.string() + "' -m '" +
      file.string() + "' -x '" + sig + "' -t '" + trusted_comment + "'");
  std::filesystem::remove(file);
  return read_text(sig);
}

std::string make_deb(const std::string& name, const std::string& version) {
  cinevo::test::TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share" / name);
  write_text(root / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                          "Description: test package\n");
  write_text(root / "usr/share" / name / "version", version + "\n");
  const auto deb = dir.path() / "package.deb";
  run("dpkg-deb --root-owner-group -Zgzip --build '" + root.string() + "' '" + deb.string() +
      "' 2>&1");
  return read_text(deb);
}

std::string make_zip(const std::vector<ZipItem>& items) {
  cinevo::test::TempDir dir;
  const auto path = dir.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    if (item.kind == ZipItem::Kind::directory) {
      if (zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw std::runtime_error(std::string("zip_dir_add: ") + zip_strerror(archive));
      continue;
    }
    zip_source_t* source =
        zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
    const zip_int64_t index =
        zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    if (item.kind == ZipItem::Kind::symlink)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                       ZIP_OPSYS_UNIX, kUnixSymlink << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_text(path);
}

std::shared_ptr<platform::fake::FakeApp> make_app(const nlohmann::json& updater_settings,
                                                  std::string version,
                                                  std::vector<std::string> args) {
  platform::AppContext context;
  context.product_name = "Cinevo";
  context.package.name = "cinevo";
  context.package.version = std::move(version);
  context.plugins["updater"] = updater_settings;
  return std::make_shared<platform::fake::FakeApp>(std::move(context), std::move(args), nullptr,
                                                   nullptr, nullptr);
}

}  // namespace cinevo::updater::test
