//
// AsioIoctl.h
//
// The private control codes of files opened on the ASIO device interface.
//
#pragma once

#include <portcls.h>

#include "asio/AsioPrivate.h"

//
// Runs the IAsioPrivate operation that the request's control code selects, after the request's
// buffer checks, and sets IoStatus.Information. Returns the request's status; STATUS_PENDING
// when the operation kept the request. Does not complete the request.
//
NTSTATUS AsioDispatchControl(_In_ PASIOPRIVATE AsioPrivate, _In_ PIRP Irp);
