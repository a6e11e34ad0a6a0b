// The status table: one row per named status, from which lookups and names are derived.
#include "core/status.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zentho {
namespace {

struct Row {
    std::int32_t code;
    std::string_view name;
};

// Indexed by StatusName; codes ascend, so lookups by code can bisect.
constexpr std::array<Row, static_cast<std::size_t>(StatusName::Other)> kStatuses{{
    {0, "NoError"},
    {1, "AlreadyOpen"},
    {2, "ApplicationNotStarted"},
    {3, "FailedToConnect"},
    {4, "ConnectionNotValid"},
    {5, "ConnectionLost"},
    {6, "FailedToCommunicate"},
    {7, "NoReturnData"},
    {8, "InputNullPointer"},
    {9, "DataBufferTooSmall"},
    {10, "SelAppAfterVmOpened"},
    {11, "SelAppTypeInvalid"},
    {12, "PreviousCmdProcessing"},
    {13, "InputParameterUnknown"},
    {14, "InputParameterIncompleted"},
    {15, "Timeout"},
    {1000, "NotSupported"},
    {1001, "IncompleteCommand"},
    {1002, "SubWndInvalid"},
    {1003, "SubWndCntExceed"},
    {1004, "SwBusy"},
    {1005, "LaSubWndInvalid"},
    {1006, "PaSubWndInvalid"},
    {1007, "DecodeReportInvalid"},
    {1008, "TimingReportInvalid"},
    {1009, "InputCommandFormatError"},
    {1010, "InputFileDirInvalid"},
    {1011, "CaptureAlreadyRunning"},
    {1012, "CaptureNotRunning"},
    {1013, "RowColIndexInvalid"},
    {1014, "SelectIndexInvalid"},
    {1015, "InputParameterInvalid"},
    {1016, "InputSettingFileFormatError"},
    {1017, "FileAccessError"},
    {1018, "TransitionReportInvalid"},
    {1019, "MeasurementReportInvalid"},
    {1024, "WaveformNotReady"},
    {1034, "PxSubWndInvalid"},
    {1036, "NotAteMode"},
    {1037, "DecodeExportNotReady"},
    {1038, "PxSubWndViewerMode"},
    {9995, "UnsupportFeature"},
    {9996, "UnfinishedFeature"},
    {9997, "UnknownCommandError"},
    {9998, "UnknownError"},
    {9999, "DllNotReady"},
}};

static_assert(std::ranges::is_sorted(kStatuses, {}, &Row::code));

}  // namespace

Status::Status(StatusName name)
    : name_(name), code_(kStatuses[static_cast<std::size_t>(name)].code) {}

Status Status::from_code(std::int32_t code) {
    auto it = std::ranges::lower_bound(kStatuses, code, {}, &Row::code);
    if (it == kStatuses.end() || it->code != code) return Status(StatusName::Other, code);
    return Status(static_cast<StatusName>(it - kStatuses.begin()), code);
}

std::string Status::to_string() const {
    if (name_ == StatusName::Other) return "Other(" + std::to_string(code_) + ")";
    return std::string(kStatuses[static_cast<std::size_t>(name_)].name);
}

std::ostream& operator<<(std::ostream& out, Status status) {
    return out << status.to_string();
}

}  // namespace zentho
