/*
 * Fills in each member of an AppEnvironment that is still empty with the application's own
 * collaborator and keeps every member already set, so a test can replace some members and get the
 * real ones for the rest. production() is this filling applied to an environment with nothing set.
 */
#include "app/appenvironment.h"

#include "account/devicecredentialstore.h"
#include "ai/aiconversationstore.h"
#include "ai/codexrunner.h"
#include "api/apiclient.h"

#include "platform/desktopopener.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QStandardPaths>

namespace quarn {

void AppEnvironment::fillDefaults()
{
    if (baseURL.isEmpty())
        baseURL = APIClient::productionBaseURL();
    if (credentialDirectory.isEmpty())
        credentialDirectory = DeviceCredentialStore().directory();
    // The runner is process-wide and never destroyed: children may outlive any model.
    if (!codex)
        codex = std::shared_ptr<CodexRunner>(&CodexRunner::shared(), [](CodexRunner *) {});
    if (aiConversationFile.isEmpty())
        aiConversationFile = AIConversationStore::defaultFilePath();
    // This must come after the AI conversation file is filled in, because it reads that path.
    // left() keeps everything up to and including the last slash, so "/a/b/ai.json" gives
    // "/a/b/drafts.json". A path with no slash gives index -1 and left(0), so the bare file name
    // is used. The last-state file below is placed the same way.
    if (draftFile.isEmpty())
        draftFile = aiConversationFile.left(aiConversationFile.lastIndexOf(u'/') + 1) + QStringLiteral("drafts.json");
    if (lastStateFile.isEmpty())
        lastStateFile
            = aiConversationFile.left(aiConversationFile.lastIndexOf(u'/') + 1) + QStringLiteral("last-state.json");
    if (!openWithDesktop)
        openWithDesktop = [](QString target) { return platform::openWithDesktop({}, std::move(target)); };
    if (!hasDesktopHandler)
        hasDesktopHandler = [](QString type) { return platform::hasDesktopHandler({}, std::move(type)); };
    if (calendarFolder.isEmpty())
        calendarFolder = platform::applicationSupportDirectory() + QStringLiteral("/calendar");
    if (downloadsFolder.isEmpty())
        downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!now)
        now = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

AppEnvironment AppEnvironment::production()
{
    AppEnvironment environment;
    environment.fillDefaults();
    return environment;
}

} // namespace quarn
