//
// AsioIoctl.cpp
//
// The private control codes are not served yet: every request reports so.
//
#include "asio/AsioIoctl.h"

NTSTATUS AsioDispatchControl(_In_ PASIOPRIVATE AsioPrivate, _In_ PIRP Irp)
{
    PAGED_CODE();

    Irp->IoStatus.Information = 0;
    return STATUS_NOT_IMPLEMENTED;
}
