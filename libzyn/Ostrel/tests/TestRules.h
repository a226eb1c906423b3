#pragma once

// Rule types and an installer made for the engine's tests. A "step" rule's
// text is "<behaviour>,<name>[,<argument>]"; every hook it runs is written to
// the installer's journal as "x:<name>" (execute), "r:<name>" (roll-back) or
// "f:<name>" (finalize), before the behaviour's failure, if any.
//
// Behaviours: ok; fail (execute raises 175); badalloc / runtime (execute
// throws std::bad_alloc / std::runtime_error); systemerror (execute throws
// std::system_error EACCES); rbfail / rbbadalloc (roll-back raises 175 /
// throws std::bad_alloc); finfail / finruntime (finalize raises 175 / throws
// std::runtime_error); cancelwait (execute polls the stop request every
// millisecond, for at most 30 seconds); sleep (execute sleeps <argument>
// milliseconds without looking at the stop request).

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YRuleProcessor.h"
#include "Ostrel/Rules/YRule.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Thread/Thread.h"

namespace OstrelTest
{

class Journal
{
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(entry);
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_entries;
};

[[noreturn]] inline void RaiseTestFailure(const char* function)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                     Zyn::ZYNERR_PROCESS_FAILURE, __LINE__, "OstrelTest", function,
                                     "test rule failure");
}

class YStepRule : public Zyn::Install::YRule
{
public:
    YStepRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text,
              std::shared_ptr<Journal> journal)
        : YRule(installer, text)
        , m_journal(std::move(journal))
    {
        if (m_components.size() < 2)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_INVALID_PARAM, __LINE__, "OstrelTest",
                                             "YStepRule", "Invalid component count");
        m_behaviour = m_components[0];
        m_name = ExpandMacros(m_components[1]);
    }

    const std::string& Name() const { return m_name; }

protected:
    void ExecuteInternal() override
    {
        m_journal->Add("x:" + m_name);
        if (m_behaviour == "fail")
            RaiseTestFailure("ExecuteInternal");
        if (m_behaviour == "badalloc")
            throw std::bad_alloc();
        if (m_behaviour == "runtime")
            throw std::runtime_error("test rule runtime error");
        if (m_behaviour == "systemerror")
            throw std::system_error(EACCES, std::generic_category(), "test rule system error");
        if (m_behaviour == "cancelwait")
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < end)
            {
                Zyn::Thread::TerminateCheck();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            RaiseTestFailure("ExecuteInternal");
        }
        if (m_behaviour == "sleep")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(m_components.at(2))));
    }
    void RollbackInternal() override
    {
        m_journal->Add("r:" + m_name);
        if (m_behaviour == "rbfail")
            RaiseTestFailure("RollbackInternal");
        if (m_behaviour == "rbbadalloc")
            throw std::bad_alloc();
    }
    void FinalizeInternal() override
    {
        m_journal->Add("f:" + m_name);
        if (m_behaviour == "finfail")
            RaiseTestFailure("FinalizeInternal");
        if (m_behaviour == "finruntime")
            throw std::runtime_error("test rule finalize error");
    }

private:
    // Shared, so that a rule outliving its test installer's own members
    // still has it.
    std::shared_ptr<Journal> m_journal;
    std::string m_behaviour;
    std::string m_name;
};

// The root the engine's pathRoot macro takes in these tests.
constexpr const char* kPackageRoot = "/opt/ostrel-test-package";

inline std::unique_ptr<Zyn::Install::YRuleProcessor> NewProcessor()
{
    Zyn::File::SetPathMap(3, Zyn::File::YPath(kPackageRoot));
    return std::make_unique<Zyn::Install::YRuleProcessor>();
}

// An installer that knows the "step" type beside the engine's own.
class YTestInstaller : public Zyn::Install::YInstaller
{
public:
    YTestInstaller()
        : YInstaller(NewProcessor())
    {
    }

    boost::shared_ptr<Zyn::Install::YRule> CreateRule(const Zyn::YString& type,
                                                      const Zyn::YString& text) override
    {
        if (type == "step")
            return boost::make_shared<YStepRule>(this, text, m_journal);
        return YInstaller::CreateRule(type, text);
    }

    // Records every rule that was loaded, as "<type>=<text>".
    void LoadRule(const Zyn::YString& type, const Zyn::YString& text) override
    {
        YInstaller::LoadRule(type, text);
        m_loaded.push_back(type + "=" + text);
    }
    const std::vector<std::string>& Loaded() const { return m_loaded; }

    // Loads the rules of one section of an install.ini.
    void Load(const std::string& file, const std::string& section)
    {
        IterateRules(
            OpenRuleFile(Zyn::File::YPath(file)), section,
            [this](const Zyn::YString& type, const Zyn::YString& text) { LoadRule(type, text); });
    }

    // Adds one rule directly.
    void Add(const std::string& type, const std::string& text) { LoadRule(type, text); }

    void AddMacro(const std::string& name, const std::string& value)
    {
        m_macros.Add(name, Zyn::YString(value));
    }

    Journal& GetJournal() { return *m_journal; }
    const std::shared_ptr<Journal>& GetSharedJournal() const { return m_journal; }

private:
    std::shared_ptr<Journal> m_journal = std::make_shared<Journal>();
    std::vector<std::string> m_loaded;
};

} // namespace OstrelTest

namespace OstrelTest
{

// Waits until the journal holds the entry (at most 20 seconds).
inline bool WaitForEntry(const Journal& journal, const std::string& entry)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end)
    {
        for (const std::string& e : journal.Entries())
            if (e == entry)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace OstrelTest
