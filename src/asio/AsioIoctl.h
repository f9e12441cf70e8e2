//
// AsioIoctl.h
//
// The private control codes of files opened on the ASIO device interface.
//
#pragma once

#include <portcls.h>

#include "asio/AsioPrivate.h"

//
// Device type FILE_DEVICE_SOUND, METHOD_BUFFERED. Queries need read access, settings and actions
// write access; the two codes that pass a record both ways need both.
//
#define ASIO_QUERY_CODE(Function)   CTL_CODE(FILE_DEVICE_SOUND, Function, METHOD_BUFFERED, FILE_READ_ACCESS)
#define ASIO_SET_CODE(Function)     CTL_CODE(FILE_DEVICE_SOUND, Function, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define ASIO_BOTH_CODE(Function)    CTL_CODE(FILE_DEVICE_SOUND, Function, METHOD_BUFFERED, \
                                             FILE_READ_ACCESS | FILE_WRITE_ACCESS)

#define IOCTL_ASIO_GET_DRIVER_NAME      ASIO_QUERY_CODE(0x800)     // 0x001D6000
#define IOCTL_ASIO_GET_CHANNELS         ASIO_QUERY_CODE(0x801)
#define IOCTL_ASIO_GET_CHANNEL_INFO     ASIO_BOTH_CODE(0x802)
#define IOCTL_ASIO_GET_SAMPLE_TYPES     ASIO_QUERY_CODE(0x803)
#define IOCTL_ASIO_GET_LATENCY_TABLE    ASIO_QUERY_CODE(0x804)
#define IOCTL_ASIO_SET_NOTIFY_EVENT     ASIO_SET_CODE(0x805)
#define IOCTL_ASIO_GET_OWNER_STATE      ASIO_QUERY_CODE(0x806)
#define IOCTL_ASIO_SET_SAMPLE_TYPE      ASIO_SET_CODE(0x807)
#define IOCTL_ASIO_SET_LATENCY          ASIO_SET_CODE(0x808)
#define IOCTL_ASIO_GET_LATENCIES        ASIO_QUERY_CODE(0x809)
#define IOCTL_ASIO_GET_SAMPLE_RATE      ASIO_QUERY_CODE(0x80A)
#define IOCTL_ASIO_CAN_SAMPLE_RATE      ASIO_SET_CODE(0x80B)
#define IOCTL_ASIO_SET_SAMPLE_RATE      ASIO_SET_CODE(0x80C)
#define IOCTL_ASIO_GET_BUFFER_SIZE      ASIO_QUERY_CODE(0x80D)
#define IOCTL_ASIO_CREATE_BUFFERS       ASIO_BOTH_CODE(0x80E)
#define IOCTL_ASIO_DISPOSE_BUFFERS      ASIO_SET_CODE(0x80F)
#define IOCTL_ASIO_START                ASIO_SET_CODE(0x810)
#define IOCTL_ASIO_STOP                 ASIO_SET_CODE(0x811)
#define IOCTL_ASIO_CLEAR_NOTIFY_EVENT   ASIO_SET_CODE(0x813)
#define IOCTL_ASIO_CAN_FORMAT_KIND      ASIO_SET_CODE(0x814)
#define IOCTL_ASIO_SET_FORMAT_KIND      ASIO_SET_CODE(0x815)
#define IOCTL_ASIO_GET_FORMAT_KIND      ASIO_QUERY_CODE(0x816)  // 0x001D6058

C_ASSERT(IOCTL_ASIO_GET_DRIVER_NAME == 0x001D6000);
C_ASSERT(IOCTL_ASIO_GET_CHANNEL_INFO == 0x001DE008);
C_ASSERT(IOCTL_ASIO_SET_NOTIFY_EVENT == 0x001DA014);
C_ASSERT(IOCTL_ASIO_GET_FORMAT_KIND == 0x001D6058);

//
// Runs the IAsioPrivate operation that the request's control code selects, after the request's
// buffer checks, and sets IoStatus.Information. Returns the request's status; STATUS_PENDING
// when the operation kept the request. Does not complete the request.
//
NTSTATUS AsioDispatchControl(_In_ PASIOPRIVATE AsioPrivate, _In_ PIRP Irp);
