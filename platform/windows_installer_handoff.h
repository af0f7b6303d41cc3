#pragma once

// The program's side of the handshake with a started installer: the installer signals that it
// is ready, the program commits under a decision mutex shared with it and then quits; a handoff
// dropped without a commit tells the installer to cancel.

#include <QString>
#include <QStringList>

#include <memory>

namespace sorvani::platform {

class InstallerHandoff {
public:
    static std::unique_ptr<InstallerHandoff> create(QString* error = nullptr);
    ~InstallerHandoff();
    InstallerHandoff(const InstallerHandoff&) = delete;
    InstallerHandoff& operator=(const InstallerHandoff&) = delete;

    bool start(const QString& program, const QStringList& arguments, QString* error = nullptr);
    bool ready() const;
    bool installerFinished() const;
    bool commit(QString* error = nullptr);
    void cancel();

    QString baseName() const { return baseName_; }

private:
    InstallerHandoff() = default;

    QString baseName_;
    std::shared_ptr<void> readyEvent_;
    std::shared_ptr<void> commitEvent_;
    std::shared_ptr<void> cancelEvent_;
    std::shared_ptr<void> decisionMutex_;
    std::shared_ptr<void> installerProcess_;
    bool committed_ = false;
};

} // namespace sorvani::platform
