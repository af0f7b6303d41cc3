/*
 * Builds updater settings in layers: an identity first, then the production configuration around
 * it, then a store variant made by changing a copy of that one. Every call returns a new value, so
 * a test can alter its own without touching another's.
 */
#pragma once

// Configurations the updater tests start from.

#include "application/update_service.h"
#include "fakes/fake_update_build.h"

namespace sorvani::testing {

inline const QString productionFeedText =
    QStringLiteral("https://updates.sorvani.test/updates/windows/stable/x64.json");

inline application::RuntimeIdentity updateIdentity(
    application::RuntimeIdentity::Environment environment =
        application::RuntimeIdentity::Release,
    int build = fakeBuildNumber) {
    application::RuntimeIdentity identity;
    identity.environment = environment;
    identity.buildNumber = build;
    identity.distribution = application::RuntimeIdentity::Direct;
    // Only a release identity gets a date here; the other environments keep the field as
    // constructed.
    if (environment == application::RuntimeIdentity::Release)
        identity.releaseDate = QDate(2026, 11, 30);
    return identity;
}

// What productionUpdateConfiguration gives a release build of the fake download host.
inline application::UpdateConfiguration productionConfiguration() {
    application::UpdateConfiguration configuration;
    configuration.identity = updateIdentity();
    configuration.feed = QUrl(productionFeedText);
    configuration.trust = application::UpdateTrustModes::OfficialIntegrity;
    return configuration;
}

inline application::UpdateConfiguration storeConfiguration() {
    // Starts from the production values, so the feed and build number stay the same and only
    // distribution, trust and the store flag differ.
    application::UpdateConfiguration configuration = productionConfiguration();
    configuration.identity.distribution = application::RuntimeIdentity::MicrosoftStore;
    configuration.trust = application::UpdateTrustModes::None;
    configuration.microsoftStore = true;
    return configuration;
}

} // namespace sorvani::testing
