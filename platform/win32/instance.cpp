// Single instance: a named mutex for this user decides which copy runs; the running copy
// serves a named pipe that only this user may open, and each later launch hands its arguments
// and working directory through it and ends.
#include <windows.h>
// Needs windows.h first.
#include <sddl.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {
namespace {

constexpr std::size_t kMaxLaunch = std::size_t{64} * 1024;

Result<std::wstring> user_sid() {
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
    return base::fail(last_error_text());
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return base::fail(last_error_text());
  token.reset();
  OwnedLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, text.put()))
    return base::fail(last_error_text());
  return std::wstring(text.get());
}

// Full access for this user, nobody else (protected: nothing inherited).
class UserOnly {
 public:
  static Result<std::unique_ptr<UserOnly>> make(const std::wstring& sid) {
    auto made = std::unique_ptr<UserOnly>(new UserOnly);
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              made->descriptor_.put(), nullptr))
      return base::fail(last_error_text());
    made->attributes_.nLength = sizeof made->attributes_;
    made->attributes_.lpSecurityDescriptor = made->descriptor_.get();
    made->attributes_.bInheritHandle = FALSE;
    return made;
  }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  UserOnly() = default;
  OwnedLocal<PSECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string current_dir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, dir.data());
  dir.resize(got < n ? got : 0);
  return narrow(dir);
}

Status send_launch(const std::wstring& pipe, const std::string& message) {
  // The running copy may have its mutex but not yet its pipe: wait a little for it.
  OwnedFile h;
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    h.reset(CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (h) break;
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pipe.c_str(), 100);
    else if (e == ERROR_FILE_NOT_FOUND)
      Sleep(50);
    else
      return base::fail(error_text(e));
  }
  if (!h) return base::fail("the running copy does not answer");
  DWORD written = 0;
  const BOOL ok =
      WriteFile(h.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
  const DWORD e = GetLastError();
  h.reset();
  if (!ok || written != message.size()) return base::fail(error_text(e));
  return {};
}

}  // namespace

Status Win32App::claim_single_instance(SecondInstanceCallback callback) {
  auto sid = user_sid();
  if (!sid) return base::fail("single instance", sid.error());
  auto security = UserOnly::make(*sid);
  if (!security) return base::fail("single instance", security.error());
  const std::wstring id =
      widen(context().identifier.empty() ? context().package.name : context().identifier);
  // Names per user: the session's namespace for the mutex, the user's SID in both.
  const std::wstring mutex_name = L"Local\\" + id + L"." + *sid + L".instance";
  pipe_name_ = L"\\\\.\\pipe\\" + id + L"." + *sid + L".launch";

  OwnedHandle mutex(CreateMutexW((*security)->get(), FALSE, mutex_name.c_str()));
  if (!mutex) return base::fail("single instance", last_error_text());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    nlohmann::json launch = {{"args", args()}, {"cwd", current_dir()}};
    if (auto st = send_launch(pipe_name_, launch.dump()); !st)
      return base::fail("single instance", st.error());
    // The running copy has this launch: this one ends before any window.
    exit_process(0);
    return {};
  }
  instance_mutex_ = std::move(mutex);
  on_second_instance_ = std::move(callback);

  // The first instance of the pipe: a squatter that made the name first makes this fail.
  OwnedFile pipe(
      CreateNamedPipeW(pipe_name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 0, static_cast<DWORD>(kMaxLaunch), 0, (*security)->get()));
  if (!pipe) return base::fail("single instance", last_error_text());

  std::weak_ptr<Win32App> weak = std::static_pointer_cast<Win32App>(shared_from_this());
  auto stop = instance_stop_;
  try {
    // The thread owns the pipe, which closes when the thread's function ends (or here, when
    // no thread could start).
    std::thread([weak, stop, owned = std::move(pipe)] {
      HANDLE pipe = owned.get();
      name_this_thread("instance-pipe");
      for (;;) {
        const BOOL connected =
            ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (stop->load()) break;
        std::string message;
        if (connected) {
          char buf[4096];
          DWORD n = 0;
          while (message.size() <= kMaxLaunch && ReadFile(pipe, buf, sizeof buf, &n, nullptr) &&
                 n > 0)
            message.append(buf, n);
        }
        DisconnectNamedPipe(pipe);
        if (stop->load()) break;
        if (message.empty() || message.size() > kMaxLaunch) continue;
        auto app = weak.lock();
        if (!app) break;
        (void)app->post([weak, message] {
          if (auto a = weak.lock()) a->launch_received(message);
        });
      }
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("single instance", e.what());
  }
  return {};
}

void Win32App::launch_received(const std::string& message) {
  if (!on_second_instance_) return;
  std::vector<std::string> launch_args;
  std::string cwd;
  try {
    const auto launch = nlohmann::json::parse(message);
    launch_args = launch.at("args").get<std::vector<std::string>>();
    cwd = launch.at("cwd").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  on_second_instance_(std::static_pointer_cast<App>(shared_from_this()), std::move(launch_args),
                      std::move(cwd));
}

void Win32App::stop_instance_pipe() {
  // Wakes the pipe's thread, which then sees the stop and closes the pipe: a later launch
  // then becomes the running copy instead of handing itself to this ending one.
  if (pipe_name_.empty()) return;
  const OwnedFile h(
      CreateFileW(pipe_name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

}  // namespace cinevo::platform::win32
