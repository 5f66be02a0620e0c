// Desktop facilities: folders, balloons, the file manager, launch at log-on through the
// per-user Run key, message boxes, ShellExecuteW for URLs and programs, and running programs.
#include <windows.h>
// Needs windows.h first.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {
namespace {

// Carries out the application's requests to the desktop and turns the differing error reports of
// the shell, registry and process calls into Status or Result. Work runs on the caller's thread,
// except that balloons go to the loop thread, where the tray icons live, and showing a file gets a
// thread of its own. Links, programs and the file manager's fallback share shell_execute(), and
// switching autostart and asking about it use the same key and value name, so they agree on one
// entry.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  // Freed whether or not the call succeeds.
  OwnedCoTask<wchar_t*> path;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, path.put());
  if (FAILED(hr)) return base::fail(error_text(static_cast<DWORD>(hr)));
  std::filesystem::path out(path.get());
  if (out.empty()) return base::fail("the system has no such folder");
  return out;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  // The first call counts the terminator, the second does not: for "D:\home" n is 8 and got is 7.
  // A set but empty variable gives n 1 and got 0 and so counts as unset, and got >= n means the
  // value grew between the calls.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  return value;
}

// ShellExecuteW's answer (a value above 32 is success) as text.
Status shell_execute(const std::wstring& file, const std::wstring& params, const char* step) {
  const auto answer = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(), params.empty() ? nullptr : params.c_str(),
                    nullptr, SW_SHOWNORMAL));
  // An answer of 2, for example, fails this test, matches no case below and is reported with the
  // system's text for file not found.
  if (answer > 32) return {};
  switch (answer) {
    case 0:
    case SE_ERR_OOM:
      return base::fail(step, "out of memory");
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return base::fail(step, "no program is registered for it");
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDETIMEOUT:
      return base::fail(step, "the program did not answer");
    case SE_ERR_SHARE:
      return base::fail(step, "sharing violation");
    case SE_ERR_DLLNOTFOUND:
      return base::fail(step, "a library it needs was not found");
    default:
      // The remaining answers are system error codes (file or path not found, access denied,
      // bad format).
      return base::fail(step, error_text(static_cast<DWORD>(answer)));
  }
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quote_arg(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back because their meaning depends on what follows: they are literal
  // unless a quote comes next. For a\"b the count is 1 at the quote, so 2 * 1 + 1 = 3 backslashes
  // are written before it, which read back as one backslash and a literal quote.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Result<std::filesystem::path> Win32App::app_data_dir() {
  // Without this check an empty identifier would yield the roaming folder itself, shared by all
  // programs. The path is only put together here; the folder is not created.
  if (context().identifier.empty()) return base::fail("app data dir", "no application identifier");
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming) return base::fail("app data dir", roaming.error());
  return *roaming / widen(context().identifier);
}

Result<std::filesystem::path> Win32App::downloads_dir() {
  auto known = known_folder(FOLDERID_Downloads);
  if (known) return *known;
  // The profile's own Downloads folder when the Known Folder cannot be had.
  if (auto profile = environment(L"USERPROFILE"); profile && !profile->empty())
    return std::filesystem::path(*profile) / L"Downloads";
  // Reports why the Known Folder failed, as the missing profile variable is only the fallback.
  return base::fail("downloads dir", known.error());
}

Status Win32App::notify(const std::string& title, const std::string& body) {
  return notify_with_action(title, body, {});
}

Status Win32App::notify_with_action(const std::string& title, const std::string& body,
                                    std::function<void()> on_activate) {
  auto self = std::static_pointer_cast<Win32App>(shared_from_this());
  return base::with_prefix(
      loop_->call<void>(
          [self, title, body, on_activate = std::move(on_activate)]() mutable -> Status {
            std::shared_ptr<Win32Tray> tray;
            {
              std::lock_guard lock(self->trays_mutex_);
              if (!self->trays_.empty()) tray = self->trays_.front();
            }
            // Balloons come from a tray icon: without one there is nothing to show it from.
            if (!tray) return base::fail("no tray icon to show the notification from");
            return tray->balloon(title, body, std::move(on_activate));
          },
          TaskQueue::command_limit),
      "notify");
}

// A balloon is the tray icon's one notification: showing another replaces it, and the shell
// tells neither its dismissal nor which balloon it was, so on_closed never runs here.
Result<App::NotificationId> Win32App::show_notification(Notification note) {
  static std::atomic<NotificationId> next{1};
  const NotificationId id = next++;
  auto st = notify_with_action(note.title, note.body, std::move(note.on_activate));
  if (!st && note.on_failed) {
    auto failed = std::move(note.on_failed);
    if (!post([failed, text = st.error()] { failed(text); })) failed(st.error());
  }
  return id;
}

void Win32App::close_notification(NotificationId) {}

Status Win32App::show_in_file_manager(const std::filesystem::path& file) {
  std::error_code ec;
  // Resolved on the caller's thread, so a relative path refers to the current directory at the
  // time of the call and not to whatever it is when the new thread runs.
  std::filesystem::path target = std::filesystem::absolute(file, ec);
  if (ec) target = file;
  try {
    // The shell's folder calls want COM on their thread, and may wait for Explorer.
    std::thread([target] {
      const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      bool selected = false;
      if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(target.c_str())) {
        // With no child items given, the call opens the parent folder and selects the item itself.
        selected = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
        ILFree(item);
      }
      // A file that is gone or cannot be selected still gets its folder opened. The caller does
      // not hear of a failure here: its Status only says that the thread started.
      if (!selected)
        (void)shell_execute(target.parent_path().wstring(), L"", "show in file manager");
      // Only a successful initialisation may be balanced with CoUninitialize().
      if (SUCCEEDED(init)) CoUninitialize();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("show in file manager", e.what());
  }
  return {};
}

// The entry is found by this name alone, so a changed product name leaves an earlier entry behind
// under the old one.
std::wstring Win32App::autostart_value_name() const {
  return widen(context().product_name.empty() ? context().package.name : context().product_name);
}

Status Win32App::set_autostart(bool enabled) {
  const std::wstring name = autostart_value_name();
  if (!enabled) {
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
    // A missing entry is the wanted state already, so switching off twice succeeds.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return base::fail("autostart", error_text(static_cast<DWORD>(rc)));
    return {};
  }
  const std::wstring exe = base::running_executable().wstring();
  if (exe.empty()) return base::fail("autostart", "the program's own path is unknown");
  // The program alone, quoted: log-on starts it with no arguments.
  const std::wstring command = L"\"" + exe + L"\"";
  // The size is in bytes and includes the terminator: a path of 10 characters is 12 with its
  // quotes, so (12 + 1) * 2 = 26.
  const LSTATUS rc =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::fail("autostart", error_text(static_cast<DWORD>(rc)));
  return {};
}

Result<bool> Win32App::autostart_enabled() {
  // Asks only whether a string value exists, without reading it, so an entry naming another
  // program path also counts as enabled. REG_EXPAND_SZ is accepted only together with
  // RRF_NOEXPAND.
  const LSTATUS rc =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, autostart_value_name().c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  return base::fail("autostart", error_text(static_cast<DWORD>(rc)));
}

// Blocks the calling thread until the user closes the box.
void Win32App::message_box(const std::string& title, const std::string& text) {
  // No owner window: the box stands on its own, and any thread may show one.
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

// Does not wait for the program to end or collect its output; run_process() does both.
Status Win32App::shell_open(const std::filesystem::path& program, const std::string& params) {
  return shell_execute(program.wstring(), widen(params), "shell open");
}

Status Win32App::do_open_url(const std::string& url) {
  // Handed to the shell only as a web or mail link: anything else would open files or run
  // programs.
  const std::string lower = base::ascii_lower(url.substr(0, url.find(':')));
  // Compared in lower case, so "HTTPS:" passes. Without a colon the whole text is taken as the
  // scheme, and "readme.txt" is refused.
  if (lower != "http" && lower != "https" && lower != "mailto")
    return base::fail("open url", "scheme not allowed: " + lower);
  return shell_execute(widen(url), L"", "open url");
}

Result<App::ProcessResult> Win32App::run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("run process", "no program");
  const std::string step = "run " + argv[0];
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  OwnedHandle read_end, write_end;
  if (!CreatePipe(read_end.put(), write_end.put(), &sa, 0))
    return base::fail(step, last_error_text());
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  std::wstring command;
  for (const auto& a : argv) {
    if (!command.empty()) command += L' ';
    command += quote_arg(widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // Standard error joins standard output so that the tool's message reads in order.
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD start_error = GetLastError();
  // This side's copy of the write end goes now: the read below ends when the tool's copy does.
  write_end.reset();
  if (!started) return base::fail(step, error_text(start_error));
  const OwnedProcess process(pi);
  ProcessResult result;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0)
    result.output.append(buf, n);
  read_end.reset();
  WaitForSingleObject(process.process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.process.get(), &code);
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace cinevo::platform::win32
