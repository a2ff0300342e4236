// The crash filter. When the process dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS), the handler writes a crash
// record to a file opened at start-up and lets the process die of the same
// signal. The record names the signal, the wall-clock time of the crash, the
// faulting instruction with its module and the first stack frames; the next start of the installer reads
// it and reports "installer_crash" (ReportPendingCrashes, crash_record.h).
//
// Reporting happens at the next start and not in the handler: the report
// front end takes locks that the crashed thread may hold. The handler only
// calls what is safe inside a signal handler: open/read/write/close of
// descriptors and the stack unwinder, which was loaded before (see
// InstallCrashFilter).
//
// Each process writes its own record file "NuvarelInstaller-<pid>.crash" in
// the record folder and holds an exclusive lock on it for its whole life;
// the kernel drops the lock when the process dies, which is how a start tells
// a dead process's record from a live one's.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

// The installer's record folder: the product's temporary folder for crashes
// (GetProductTempPath(kTempCrash), "...\\Corvane\\Nuvarel\\crash").
std::u16string CrashRecordFolder();

// The signal handler: writes the record, then lets the signal end the
// process.
void OnUnhandledException(int signal, siginfo_t* info, void* context);

// Every thread of a program that links the filter has an alternate signal
// stack: the program's pthread_create gives one to each thread it starts
// (std::thread's and other libraries' threads too), and InstallCrashFilter
// to the thread that calls it. So the handler runs after a stack overflow on
// any thread.
//
// Opens (and locks) this process's record file in folder, installs the
// handler for the fatal signals and gives the calling thread an alternate
// signal stack, so that an overflow of its stack is caught too. version is
// written into the record as the crashed installer's version. False when the
// file cannot be made or a handler cannot be set.
bool InstallCrashFilter(std::u16string_view folder, std::string_view version);
// The same in CrashRecordFolder() with the installer's own version.
bool InstallCrashFilter();

// The module of a code address as the handler determines it from the
// process's memory map: the file name after the last '/' and the address
// where the file's first mapping starts; "Unknown" and 0 outside every
// mapped file. Safe inside a signal handler.
struct ModuleOfAddress {
  char module[256] = "Unknown";
  uintptr_t base = 0;
};
// Fills modules[i] for addresses[i], i < count, from one read of
// /proc/self/maps.
void GetModulesOfAddresses(const uintptr_t* addresses, int count, ModuleOfAddress* modules);
ModuleOfAddress GetModuleOfAddress(uintptr_t address);
