// The parts of the Windows service layer (platform_service_win32.cpp) that its tests
// reach: the command line a service is started with, and the handler of the service
// manager's controls.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

// The account a station's service runs as: the least privileged of the service accounts.
inline constexpr const wchar_t* kServiceAccount = L"NT AUTHORITY\\LocalService";

// `argument` quoted for a command line, as CommandLineToArgvW and the C runtime read it
// back: within double quotes, a quote escaped with a backslash and the backslashes before
// a quote (or the closing one) doubled.
std::wstring quotedArgument(const std::wstring& argument);

// The command line of a station's service: the program, then -service STATION and
// -c CONFIG, each quoted.
std::wstring serviceCommandLine(const std::wstring& program, const std::wstring& station,
                                const std::wstring& configFile);

// What the service does with the control `control` of the service manager (the handler
// registered with RegisterServiceCtrlHandlerExW): SERVICE_CONTROL_STOP and
// SERVICE_CONTROL_SHUTDOWN report the service stopping and raise the stop request
// (StopCause::Terminate); SERVICE_CONTROL_INTERROGATE is answered; NO_ERROR for these,
// ERROR_CALL_NOT_IMPLEMENTED for any other.
DWORD serviceControl(DWORD control);

}  // namespace platform::win32
