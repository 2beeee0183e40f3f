// Memory freed after a large piece of work goes back to the system.

#include "platform/memory.h"

#include <QFile>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

/// This process's resident memory in KiB, from /proc/self/statm.
long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

} // namespace

class TestMemory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void freedMemoryGoesBackToTheSystem()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer's allocator keeps its own pools");
#endif
        // Blocks small enough to come from the allocator's pools (not mapped
        // one by one), written so that their pages are resident, then freed
        // below one that stays: they are not at the pool's end, so freeing
        // them alone keeps their pages.
        constexpr std::size_t kBlock = 64 * 1024;
        constexpr int kBlocks = 512; // 32 MiB
        std::vector<void *> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            void *block = std::malloc(kBlock);
            QVERIFY(block);
            std::memset(block, i, kBlock);
            blocks.push_back(block);
        }
        void *stays = std::malloc(64);
        for (void *block : blocks)
            std::free(block);
        const long before = residentKiB();
        QVERIFY(before > 0);

        quarn::platform::releaseFreeMemory();

        const long after = residentKiB();
        std::free(stays);
        QVERIFY2(before - after >= 16 * 1024,
            qPrintable(QStringLiteral("resident %1 KiB before, %2 KiB after").arg(before).arg(after)));
    }
};

QTEST_GUILESS_MAIN(TestMemory)
#include "test_memory.moc"
