// Windows side of the service interface: the Event Log (ReportEventW under the source
// Tunro, whose messages are the program's message table, tunro_events.mc), the Service
// Control Manager's calls that install and remove a station's service, and the service
// protocol of a recorder that the manager started.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/platform_service.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32_service.h"

namespace platform {

using win32::errorText;
using win32::narrow;
using win32::widen;

namespace {

// ---- the event log

// The ids of the two messages of tunro_events.mc, whose text is the event's one string.
constexpr DWORD kErrorEvent = 1;
constexpr DWORD kWarningEvent = 2;
// An event holds at most 31,839 characters; a log line is far shorter.
constexpr std::size_t kMaxEventText = 16000;

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tunro";

struct EventLog {
  std::mutex lock;
  HANDLE source = nullptr;  // from RegisterEventSourceW, kept for the process's life
  std::wstring tag;
};
EventLog& eventLog() {
  static EventLog log;
  return log;
}

// Registers the event source under the Application log, its messages in `program`.
bool registerEventSource(const std::wstring& program, std::string& why) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     &key, nullptr);
  if (status == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                              static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS)
      status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
    ::RegCloseKey(key);
  }
  if (status == ERROR_SUCCESS) return true;
  why = std::string("the event source ") + kEventSource + " cannot be registered (" +
        errorText(static_cast<DWORD>(status)) + ")";
  return false;
}

// ---- the service manager's handles

struct CloseService {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseService>;

// Why the service manager refused to be opened or to act, with what to do about it.
std::string managerRefusal(DWORD error) {
  std::string text = errorText(error);
  if (error == ERROR_ACCESS_DENIED) text += ": run it in a Command Prompt started as administrator";
  return text;
}

// `path` made absolute (GetFullPathNameW); empty when it cannot be.
std::wstring fullPath(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return {};
  full.resize(written);
  return full;
}

// ---- the service that runs

// Points the standard stream `stream`, of descriptor `fd` (1 or 2), at the file
// `handle`, which it then owns. A service's standard streams have no descriptor at all
// (_fileno gives -2, and freopen refuses such a stream), so the descriptor is made with
// _dup2 and the stream given its number: a FILE of msvcrt.dll, whose fields MinGW's
// headers show.
bool pointStreamAt(std::FILE* stream, int fd, HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (opened < 0) {
    ::CloseHandle(handle);
    return false;
  }
  std::fflush(stream);
  const bool done = _dup2(opened, fd) == 0;
  _close(opened);
#ifndef _UCRT
  if (done) stream->_file = fd;
#endif
  return done;
}

HANDLE nullDevice() {
  return ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// What the start-up of a service writes on standard error, which has no console to go
// to: kept in a temporary file of its own (removed when it is closed) until the service
// runs or ends, then reported as an event. Standard output goes to the null device.
class StartupErrors {
 public:
  void capture() {
    pointStreamAt(stdout, 1, nullDevice());
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return;
    const std::wstring name = std::wstring(folder, n) + L"tunro-" + std::to_wstring(::GetCurrentProcessId()) + L".err";
    capturing_ = pointStreamAt(stderr, 2,
                               ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                             nullptr));
  }

  // What was written so far (its first kMaxText bytes), without the line end; standard
  // error goes to the null device from now on. Empty once taken.
  std::string take() {
    if (!capturing_) return {};
    capturing_ = false;
    std::fflush(stderr);
    std::string text(kMaxText, '\0');
    DWORD got = 0;
    OVERLAPPED fromStart{};
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    if (::ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, &fromStart) == 0) got = 0;
    text.resize(got);
    pointStreamAt(stderr, 2, nullDevice());  // which closes the file, and so removes it
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  static constexpr std::size_t kMaxText = 8192;

  bool capturing_ = false;
};

// How long the manager is told to wait between two reports while the service starts or
// stops.
constexpr DWORD kPendingWaitMs = 30000;

struct Service {
  std::mutex lock;  // the status, which the control handler's thread reports too
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  std::wstring name;
  std::string configFile;
  std::string tag;
  const std::function<int()>* record = nullptr;
  std::atomic<bool> active{false};  // record runs
  bool running = false;             // SERVICE_RUNNING was reported
  std::optional<int> result;        // the status it ended with
  std::string why;                  // why record could not be run
  StartupErrors errors;
};
Service& service() {
  static Service s;
  return s;
}

// Reports `state` to the manager (with s.lock held); a stopped service ends with
// `exitStatus` as its exit code.
void setState(Service& s, DWORD state, int exitStatus = 0) {
  SERVICE_STATUS& status = s.status;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = pending ? kPendingWaitMs : 0;
  if (s.handle != nullptr) ::SetServiceStatus(s.handle, &status);
}

// The end of the recorder, by its return or by an exit: what the start-up wrote on
// standard error, when it never ran, and the service stopped with `exitStatus`. The last
// thing the service does: the manager may end the process once it is told.
void finish(int exitStatus) {
  Service& s = service();
  if (!s.active.exchange(false)) return;
  const int status = exitStatus & 0xFF;  // as the documented statuses: exit(-1) is 255
  if (const std::string text = s.errors.take(); !text.empty() && !s.running) reportEvent(status == 0 ? 2 : 1, text);
  s.result = status;
  std::lock_guard<std::mutex> guard(s.lock);
  setState(s, SERVICE_STOPPED, status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) { return win32::serviceControl(control); }

// Enters the folder of the configuration file, where its relative paths start.
bool enterFolderOf(const std::string& configFile, std::string& why) {
  if (configFile.empty()) return true;
  std::wstring folder = fullPath(widen(configFile));
  const std::size_t slash = folder.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    why = "no folder in " + configFile;
    return false;
  }
  // A drive's root keeps its separator: "C:\".
  folder.resize(slash == 2 && folder[1] == L':' ? slash + 1 : slash);
  if (::SetCurrentDirectoryW(folder.c_str()) != 0) return true;
  why = "cannot enter the folder " + narrow(folder.c_str()) + " of the configuration file (" +
        errorText(::GetLastError()) + ")";
  return false;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  Service& s = service();
  const wchar_t* name = argc > 0 && argv[0] != nullptr ? argv[0] : s.name.c_str();
  s.handle = ::RegisterServiceCtrlHandlerExW(name, onControl, nullptr);
  if (s.handle == nullptr) {
    s.why = "the service's controls cannot be taken (" + errorText(::GetLastError()) + ")";
    return;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    setState(s, SERVICE_START_PENDING);
  }
  s.errors.capture();
  std::string why;
  // Without an event log the recorder still runs; its log file tells what happens.
  openEventLog(s.tag, why);
  s.active = true;
  if (!enterFolderOf(s.configFile, why)) {
    reportEvent(1, why);
    finish(1);  // as a configuration file that cannot be read
    return;
  }
  finish((*s.record)());
}

}  // namespace

// ---- the event log

bool openEventLog(const std::string& tag, std::string& why) {
  EventLog& log = eventLog();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.source != nullptr) return true;
  log.source = ::RegisterEventSourceW(nullptr, widen(kEventSource).c_str());
  if (log.source == nullptr) {
    why = std::string("the event source ") + kEventSource + " cannot be opened (" + errorText(::GetLastError()) + ")";
    return false;
  }
  log.tag = widen(tag);
  return true;
}

void reportEvent(int priority, std::string_view text) {
  if (priority != 1 && priority != 2) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  EventLog& log = eventLog();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.source == nullptr) return;
  const std::wstring line = log.tag + L": " + widen(std::string(text.substr(0, kMaxEventText)));
  const wchar_t* strings[] = {line.c_str()};
  ::ReportEventW(log.source, priority == 1 ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 0,
                 priority == 1 ? kErrorEvent : kWarningEvent, nullptr, 1, 0, strings, nullptr);
}

// ---- services

std::wstring win32::quotedArgument(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are themselves unless a quote follows them: then each is doubled,
    // and the quote escaped.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

std::wstring win32::serviceCommandLine(const std::wstring& program, const std::wstring& station,
                                       const std::wstring& configFile) {
  return quotedArgument(program) + L" -service " + quotedArgument(station) + L" -c " + quotedArgument(configFile);
}

DWORD win32::serviceControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Service& s = service();
      {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.status.dwCurrentState != SERVICE_STOPPED) setState(s, SERVICE_STOP_PENDING);
      }
      // The stop of Ctrl-Break and of a shutdown: the files are closed, and the log says so.
      requestStop(StopCause::Terminate);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

ServiceOutcome installService(const std::string& service, const std::string& station, const std::string& configFile) {
  const auto refused = [&service](const std::string& why) {
    return ServiceOutcome{false, "Cannot install the service `" + service + "': " + why + ".\n"};
  };
  // A service starts in the system's folder: its configuration is named in full.
  const std::wstring config = fullPath(widen(configFile));
  if (config.empty()) return refused("the configuration file " + configFile + " has no full path");
  const DWORD attributes = ::GetFileAttributesW(config.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return refused("its configuration file " + narrow(config.c_str()) + " cannot be read (" +
                   errorText(::GetLastError()) + ")");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return refused("its configuration file " + narrow(config.c_str()) + " is a folder");
  const std::optional<std::wstring> program = win32::programPath();
  if (!program) return refused("the program's own path cannot be read (" + errorText(::GetLastError()) + ")");

  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return refused("the Service Control Manager cannot be opened (" + managerRefusal(::GetLastError()) + ")");
  std::string why;
  if (!registerEventSource(*program, why)) return refused(why);
  const std::wstring name = widen(service);
  const std::wstring command = win32::serviceCommandLine(*program, widen(station), config);
  const ServiceHandle created(::CreateServiceW(manager.get(), name.c_str(), name.c_str(),
                                               SERVICE_CHANGE_CONFIG | DELETE, SERVICE_WIN32_OWN_PROCESS,
                                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                                               nullptr, nullptr, win32::kServiceAccount, L""));
  if (!created) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME)
      return refused("it exists already (-remove-service removes it)");
    return refused(managerRefusal(error));
  }

  std::wstring description = L"Records the station of " + config + L" (Tunro).";
  SERVICE_DESCRIPTIONW text{description.data()};
  // As the systemd unit does: a recorder that ends with a failure starts again 30
  // seconds later; one that ends with 0 (stopped, or its time is up) stays stopped.
  SC_ACTION restart{SC_ACTION_RESTART, 30000};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  SERVICE_FAILURE_ACTIONS_FLAG onFailureStatus{TRUE};
  // Its own service SID, so that the rights of a folder can be given to this station's
  // service alone ("NT SERVICE\Tunro NAME").
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  const std::pair<DWORD, void*> settings[] = {{SERVICE_CONFIG_DESCRIPTION, &text},
                                              {SERVICE_CONFIG_FAILURE_ACTIONS, &actions},
                                              {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailureStatus},
                                              {SERVICE_CONFIG_SERVICE_SID_INFO, &sid}};
  for (const auto& [level, info] : settings) {
    if (::ChangeServiceConfig2W(created.get(), level, info) != 0) continue;
    // A setting that the system does not have is left out: Wine 8 has neither the
    // service SID (ERROR_INVALID_LEVEL) nor the failure actions flag (it fails without an
    // error code). Any other failure undoes the install.
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_LEVEL || error == NO_ERROR) continue;
    const std::string reason = errorText(error);
    ::DeleteService(created.get());
    return refused("its settings cannot be made (" + reason + ")");
  }
  return {true, "Installed the service `" + service + "': it records with " + narrow(config.c_str()) +
                    " from the start of Windows on, as " + narrow(win32::kServiceAccount) +
                    ".\nStart it now with: net start \"" + service + "\"\n"};
}

ServiceOutcome removeService(const std::string& service) {
  const auto refused = [&service](const std::string& why) {
    return ServiceOutcome{false, "Cannot remove the service `" + service + "': " + why + ".\n"};
  };
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return refused("the Service Control Manager cannot be opened (" + managerRefusal(::GetLastError()) + ")");
  const ServiceHandle found(
      ::OpenServiceW(manager.get(), widen(service).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!found) {
    const DWORD error = ::GetLastError();
    return refused(error == ERROR_SERVICE_DOES_NOT_EXIST ? "there is no such service" : managerRefusal(error));
  }
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(found.get(), &status) == 0) return refused(managerRefusal(::GetLastError()));
  const bool ran = status.dwCurrentState != SERVICE_STOPPED;
  if (ran) {
    // Stopped first, as its stop closes its files; then it goes.
    if (status.dwCurrentState != SERVICE_STOP_PENDING && ::ControlService(found.get(), SERVICE_CONTROL_STOP, &status) == 0 &&
        ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return refused("it cannot be stopped (" + managerRefusal(::GetLastError()) + ")");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::QueryServiceStatus(found.get(), &status) != 0 && status.dwCurrentState != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() >= end) return refused("it did not stop within 30 seconds");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (::DeleteService(found.get()) == 0) {
    const DWORD error = ::GetLastError();
    return refused(error == ERROR_SERVICE_MARKED_FOR_DELETE ? "it is marked for removal already" : managerRefusal(error));
  }
  return {true, std::string(ran ? "Stopped and removed" : "Removed") + " the service `" + service + "'.\n"};
}

std::optional<int> runService(const std::string& name, const std::string& configFile, const std::string& tag,
                              const std::function<int()>& record, std::string& why) {
  Service& s = service();
  s.name = widen(name);
  s.configFile = configFile;
  s.tag = tag;
  s.record = &record;
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (::StartServiceCtrlDispatcherW(table) == 0) {
    const DWORD error = ::GetLastError();
    why = error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
              ? "the Service Control Manager did not start this program (net start \"" + name + "\" starts it)"
              : errorText(error);
    return std::nullopt;
  }
  if (!s.result) {
    why = s.why.empty() ? "the service ended before it ran" : s.why;
    return std::nullopt;
  }
  return s.result;
}

bool runningAsService() { return service().active; }

void serviceRunning() {
  Service& s = service();
  if (!s.active) return;
  if (const std::string text = s.errors.take(); !text.empty()) reportEvent(2, text);
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.status.dwCurrentState != SERVICE_START_PENDING) return;
  s.running = true;
  setState(s, SERVICE_RUNNING);
}

}  // namespace platform

// The C runtime's exit, as every exit of the program reaches it (the link of the Windows
// programs routes it here: -Wl,--wrap=exit in cmake/windows.cmake). The start-up checks
// end the program with exit when they fail: a service that ends so reports its status to
// the service manager first, as one whose recorder returns.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
  platform::finish(status);
  __real_exit(status);
}
