// Status codes of the client library, each with its name.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zentho {

// The named statuses, in the order of their codes; `Other` covers every code without a name.
enum class StatusName : std::uint8_t {
    NoError,
    AlreadyOpen,
    ApplicationNotStarted,
    FailedToConnect,
    ConnectionNotValid,
    ConnectionLost,
    FailedToCommunicate,
    NoReturnData,
    InputNullPointer,
    DataBufferTooSmall,
    SelAppAfterVmOpened,
    SelAppTypeInvalid,
    PreviousCmdProcessing,
    InputParameterUnknown,
    InputParameterIncompleted,
    Timeout,
    NotSupported,
    IncompleteCommand,
    SubWndInvalid,
    SubWndCntExceed,
    SwBusy,
    LaSubWndInvalid,
    PaSubWndInvalid,
    DecodeReportInvalid,
    TimingReportInvalid,
    InputCommandFormatError,
    InputFileDirInvalid,
    CaptureAlreadyRunning,
    CaptureNotRunning,
    RowColIndexInvalid,
    SelectIndexInvalid,
    InputParameterInvalid,
    InputSettingFileFormatError,
    FileAccessError,
    TransitionReportInvalid,
    MeasurementReportInvalid,
    WaveformNotReady,
    PxSubWndInvalid,
    NotAteMode,
    DecodeExportNotReady,
    PxSubWndViewerMode,
    UnsupportFeature,
    UnfinishedFeature,
    UnknownCommandError,
    UnknownError,
    DllNotReady,
    Other,
};

// A library status code: one of the named statuses, or `Other` carrying the raw code.
class Status {
  public:
    // A named status; `name` must not be `Other`.
    Status(StatusName name);

    // The status for a code returned by the library's "viErrCode"; never fails.
    static Status from_code(std::int32_t code);

    // `Other` carrying the code as it stands, without looking it up.
    static Status other(std::int32_t code) { return Status(StatusName::Other, code); }

    // The library code: the exact inverse of `from_code`.
    std::int32_t code() const { return code_; }
    StatusName name() const { return name_; }

    // The printed form: the name, or Other(code) for codes without one.
    std::string to_string() const;

    friend bool operator==(Status, Status) = default;
    bool operator==(StatusName name) const { return name_ == name; }

  private:
    Status(StatusName name, std::int32_t code) : name_(name), code_(code) {}

    StatusName name_;
    std::int32_t code_;
};

std::ostream& operator<<(std::ostream& out, Status status);

}  // namespace zentho
