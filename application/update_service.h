#pragma once

#include <QDate>
#include <QString>

namespace sorvani::application {

// Stages and failure steps travel as plain ints: the progress window mode and the controller
// write stages the service never does (8 to 13), and stored or passed values outside the named
// ones must stay representable.
using UpdateStage = int;
using UpdateFailureStage = int;

namespace UpdateStages {
inline constexpr UpdateStage Idle = 0; // also: no update road for this build, reason in message
inline constexpr UpdateStage Checking = 1;
inline constexpr UpdateStage UpToDate = 2;
inline constexpr UpdateStage Available = 3;
inline constexpr UpdateStage Downloading = 4;
inline constexpr UpdateStage Verifying = 5; // verifying the download or preparing the installer
inline constexpr UpdateStage Ready = 6;
inline constexpr UpdateStage Failed = 7;
inline constexpr UpdateStage PreparingInstallation = 8;
inline constexpr UpdateStage Installing = 9;
inline constexpr UpdateStage StartingNewVersion = 10;
inline constexpr UpdateStage Succeeded = 11;
inline constexpr UpdateStage PreviousVersionKept = 12;
inline constexpr UpdateStage NewVersionDidNotOpen = 13;
inline constexpr UpdateStage StoreInstalled = 14;
} // namespace UpdateStages

namespace UpdateFailureStages {
inline constexpr UpdateFailureStage None = 0;
inline constexpr UpdateFailureStage Check = 1;
inline constexpr UpdateFailureStage Download = 2;
inline constexpr UpdateFailureStage Verification = 3;
inline constexpr UpdateFailureStage Preparation = 4;
} // namespace UpdateFailureStages

// One snapshot of the updater, as every window and the tray render it.
struct UpdateState {
    UpdateStage stage = UpdateStages::Idle;
    QString version;
    QString notes;   // plain text, at most 16000 characters
    QString message; // user-facing text of the current stage; may be empty
    qint64 receivedBytes = 0;
    qint64 totalBytes = 0; // -1 while the transfer knows no total
    QDate releaseDate;     // invalid when there is none
    UpdateFailureStage failure = UpdateFailureStages::None; // meaningful in stage 7
    int progress = -1; // percent of an installation that reports one, else -1
    int reserved = 0;  // every writer sets 0; compared like every other field
    bool store = false;

    bool operator==(const UpdateState&) const = default;
};

} // namespace sorvani::application
