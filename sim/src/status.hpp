// Status codes the simulated application and its client library report, as the vendor's library
// numbers them. The simulator plays the vendor side, so it keeps its own copy of the numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace zentho::sim {

enum class Code : std::int32_t {
    NoError = 0,
    AlreadyOpen = 1,
    ApplicationNotStarted = 2,
    FailedToConnect = 3,
    ConnectionNotValid = 4,
    ConnectionLost = 5,
    FailedToCommunicate = 6,
    NoReturnData = 7,
    InputNullPointer = 8,
    DataBufferTooSmall = 9,
    SelAppAfterVmOpened = 10,
    SelAppTypeInvalid = 11,
    PreviousCmdProcessing = 12,
    NotSupported = 1000,
    SubWndInvalid = 1002,
    SubWndCntExceed = 1003,
    SwBusy = 1004,
    LaSubWndInvalid = 1005,
    InputCommandFormatError = 1009,
    InputFileDirInvalid = 1010,
    CaptureAlreadyRunning = 1011,
    CaptureNotRunning = 1012,
    RowColIndexInvalid = 1013,
    InputParameterInvalid = 1015,
    FileAccessError = 1017,
    WaveformNotReady = 1024,
    PxSubWndInvalid = 1034,
    DecodeExportNotReady = 1037,
    UnsupportFeature = 9995,
    UnknownError = 9998,
    DllNotReady = 9999,
};

constexpr std::int32_t code_number(Code code) {
    return static_cast<std::int32_t>(code);
}

// Where the last written command has got to, as viGetCommandResult tells it.
struct CommandState {
    std::int32_t state = 0;  // 0 finished without reply, 1 reply waiting, 2 failed, 3 running
    std::int32_t code = 0;   // the status of a failed command
};

// The name of a code for the log; numbers the simulator never produces itself print as "code N".
std::string_view code_name(std::int32_t code);

}  // namespace zentho::sim
