// The controller's side of a terminal login: the port-function names a TCP
// port announces itself with, and the notice the controller counts logins by.
#pragma once

#include <cstdint>

// The name of the function configured for the serial port whose digit is
// given ("P3" has 3): one of the controller's port-function names, or
// "Unknown" when the controller has no port setup table, no entry for the
// port, or a code without a name.
const char* PortFunctionName(int32_t portDigit);

// Tells the controller (task 68) that a terminal client logged in; the
// status of the send, or of the packet's creation when that failed. A notice
// that cannot be sent is given back.
int32_t SendLoginNotice();
