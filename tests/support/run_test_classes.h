#pragma once

// Runs several Qt Test classes of one program in turn; the status is non-zero when any failed.

#include <QTest>

namespace sorvani::testing {

// The test object lives only while its own run lasts.
template <typename TestClass>
int runTestClass(int argc, char** argv) {
    TestClass test;
    return QTest::qExec(&test, argc, argv);
}

// In the order given, each one run even when an earlier one failed.
template <typename... TestClasses>
int runTestClasses(int argc, char** argv) {
    int status = 0;
    ((status |= runTestClass<TestClasses>(argc, argv)), ...);
    return status;
}

} // namespace sorvani::testing
