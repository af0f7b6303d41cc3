#pragma once

// A stand-in for the acrylic backdrop binding: attach and content uploads succeed or fail as the
// test says, and every call is recorded. The state is shared so it outlives the menu that owns
// the binding.

#include "ui/popup_menu.h"

#include <QImage>
#include <QString>

#include <memory>
#include <vector>

namespace sorvani::testing {

struct FakeBindingState {
    // What the next calls answer.
    bool attachSucceeds = true;
    QString attachError = QStringLiteral("DesktopAcrylicController: 0x80004001");
    bool updateSucceeds = true;
    QString updateError = QStringLiteral("Acrylic content surface: 0x80070057");

    // What the binding was asked.
    std::vector<quint64> attached;
    std::vector<QImage> contents;
    int suspends = 0;
    int resets = 0;
    bool enabled = false;
    QString lastError;
};

class FakeAcrylicBinding final : public ui::AcrylicBinding {
public:
    explicit FakeAcrylicBinding(std::shared_ptr<FakeBindingState> state)
        : state(std::move(state)) {}

    bool attach(quint64 window) override {
        state->attached.push_back(window);
        if (!state->attachSucceeds) {
            state->lastError = state->attachError;
            return false;
        }
        state->enabled = true;
        state->lastError.clear();
        return true;
    }
    bool update(const QImage& content) override {
        if (!state->enabled || content.isNull())
            return false;
        state->contents.push_back(content);
        if (!state->updateSucceeds) {
            state->lastError = state->updateError;
            return false;
        }
        return true;
    }
    void suspend() override {
        ++state->suspends;
        state->enabled = false;
    }
    void reset() override {
        ++state->resets;
        state->enabled = false;
    }
    QString error() const override { return state->lastError; }

private:
    std::shared_ptr<FakeBindingState> state;
};

/// A menu environment in which the desktop allows acrylic; tests turn single answers off.
struct FakeDesktop {
    bool compositing = true;
    bool transparency = true;
    bool highContrast = false;
};

inline ui::PopupMenuBackdrop fakeBackdrop(std::shared_ptr<FakeDesktop> desktop,
                                          std::shared_ptr<FakeBindingState> state) {
    ui::PopupMenuBackdrop system;
    system.compositingActive = [desktop] { return desktop->compositing; };
    system.transparencyEnabled = [desktop] { return desktop->transparency; };
    system.highContrastEnabled = [desktop] { return desktop->highContrast; };
    system.binding = std::make_unique<FakeAcrylicBinding>(std::move(state));
    return system;
}

} // namespace sorvani::testing
