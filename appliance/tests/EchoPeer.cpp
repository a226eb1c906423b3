// An echo peer on the library's session layer, for the appliance stand-in's
// tests: it answers every request with a final reply whose result is the
// request's params, attachments included. Started as
//   ApplianceEchoPeer tcp
//   ApplianceEchoPeer tls CERT KEY [CA [CIPHERS]]
// it prints "PORT <n>", then "OPEN <k>" and "CLOSED <k>" as connections come
// and go (k counts them from 1), and serves until its standard input ends.
// With CA, a TLS peer must present a certificate that chains to it.

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"

namespace
{
typedef Zyn::Memory::YHeap<unsigned char> Heap;
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;

std::mutex s_outputMutex;

// Lines come from the main thread and from connection callbacks, so the lock keeps them whole.
// std::endl flushes each one, letting a test that reads through a pipe see it at once.
void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(s_outputMutex);
    std::cout << line << std::endl;
}

Heap ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string bytes = text.str();
    // Inserting an empty buffer sets the failure flag on text and not on file, so an empty file
    // has to be caught by its size. The exception ends the program with status 1.
    if (!file || bytes.empty())
        throw std::runtime_error("cannot read " + path);
    Heap heap(bytes.size());
    heap.Copy(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return heap;
}

// Builds the TLS settings from the command line: args[2] is the certificate, args[3] the key,
// args[4] the optional CA and args[5] the optional cipher list. The arguments are positional, so
// ciphers can be given only together with a CA. Without a CA the peer is not verified.
boost::shared_ptr<Zyn::IO::YSslContext> ServerContext(const std::vector<std::string>& args)
{
    boost::shared_ptr<Zyn::IO::YSslContext> context =
        boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_SERVER);
    context->SetCertificate(ReadFile(args.at(2)), true);
    context->SetPrivateKey(ReadFile(args.at(3)), "");
    if (args.size() > 4)
    {
        context->AddTrustedCert(ReadFile(args.at(4)));
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_CHAIN,
                               Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
    }
    else
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                               Zyn::IO::YSslContext::NO_PEER_CERT_ACCEPT,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
    if (args.size() > 5)
        context->SetCipherList(args.at(5));
    return context;
}

// The reply carries the request's params as its result; attachments are
// read out of the request and set again, so they travel with the reply.
YCommand::Ptr Echo(YSession*, const YCommand::Ptr& request)
{
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    // A request without params is still answered, with a reply that has no result set.
    if (!request->FindOpt("params"))
        return reply;
    const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
    Zyn::JSON::YObject result;
    for (const Zyn::JSON::YObject::Members::value_type& member : params.GetMembers())
    {
        // The prefix is 12 characters long, and a shorter string simply compares unequal. IsString
        // is tested first so that AsString is called on strings only. Just the direct members of
        // params are looked at; anything else is passed on as it is.
        if (member.second->IsString() &&
            member.second->AsString().compare(0, 12, "BinaryIndex-") == 0)
            result.Set<Heap>(member.first, request->GetRequestParam<Heap>(member.first));
        else
            result.Put(member.first, member.second);
    }
    reply->Set<Zyn::JSON::YObject>("result", std::move(result));
    return reply;
}
} // namespace

// Starts a listener, prints its port, and then leaves the work to callbacks while the main thread
// waits on standard input. Returns 0 after a normal end, 1 when an exception stopped it and 2 for
// a wrong command line.
int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2 || (args[1] != "tcp" && args[1] != "tls") ||
        (args[1] == "tls" && args.size() < 4))
    {
        std::cerr << "usage: " << args[0] << " tcp | tls CERT KEY [CA [CIPHERS]]" << std::endl;
        return 2;
    }
    // Comes before the service and the sessions, which use the global task manager, and is undone
    // only after the try block has destroyed them, on the error path too.
    Zyn::Thread::InitializeTaskLayer();
    int status = 0;
    try
    {
        Zyn::IO::YService service;
        service.Initialize(2);
        boost::shared_ptr<YIo> listener;
        unsigned short port = 0;
        if (args[1] == "tls")
        {
            boost::shared_ptr<Zyn::IO::YSslIo> transport =
                service.MakeInternalIo<Zyn::IO::YSslIo>(ServerContext(args));
            listener = boost::make_shared<YIo>(&service, transport);
            listener->Listen("127.0.0.1:0");
            // Listening on port 0 lets the system pick a free port, so the real number is known
            // only after Listen and is read back from the acceptor.
            port = transport->GetAcceptor().local_endpoint().port();
        }
        else
        {
            boost::shared_ptr<Zyn::IO::YTcpIo> transport =
                service.MakeInternalIo<Zyn::IO::YTcpIo>();
            listener = boost::make_shared<YIo>(&service, transport);
            listener->Listen("127.0.0.1:0");
            port = transport->GetAcceptor().local_endpoint().port();
        }

        // Guards sessions and slots, which the accept callbacks fill and the main thread empties
        // at the end.
        std::mutex mutex;
        std::vector<boost::shared_ptr<YSession>> sessions;
        std::vector<boost::shared_ptr<Zyn::Signal::YConnection>> slots;
        std::atomic<unsigned int> count(0);
        // Declared before it is assigned because the lambda calls itself through this variable to
        // ask for the next connection.
        std::function<void()> acceptNext;
        acceptNext = [&]() {
            listener->AcceptAsync(
                [&](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io,
                    const Zyn::Exception::YError& error) {
                    if (error.GetCcode() != 0)
                    {
                        // A failed handshake ends only that connection.
                        if (listener->IsOpen())
                            acceptNext();
                        return;
                    }
                    // Kept in a local and captured by value, so the CLOSED line carries the same
                    // number as the OPEN line even after count has moved on.
                    const unsigned int number = ++count;
                    boost::shared_ptr<YSession> session =
                        boost::make_shared<YSession>(&Echo, Zyn::Thread::GetGlobalTaskManager());
                    {
                        // The closed signal is connected before Allocate gives the session its
                        // connection, so a peer that hangs up at once is still reported.
                        std::lock_guard<std::mutex> lock(mutex);
                        slots.push_back(session->m_closedSignal.Connect(
                            [number](YSession*) { Say("CLOSED " + std::to_string(number)); }));
                        sessions.push_back(session);
                    }
                    // Printed before Allocate, so that CLOSED cannot come out ahead of OPEN for
                    // the same connection.
                    Say("OPEN " + std::to_string(number));
                    session->Allocate(io);
                    // Each callback asks for the next connection, so one accept is outstanding at
                    // a time; without this call the peer would serve a single connection.
                    acceptNext();
                },
                Zyn::Time::YDuration::Zero());
        };
        acceptNext();
        Say("PORT " + std::to_string(port));
        std::string rest;
        // The text read is discarded; only the end of input matters, so a test stops the peer by
        // closing its pipe.
        while (std::getline(std::cin, rest))
        {
        }
        // The listener closes first, since the error branch above asks for another accept only
        // while it is open. The sessions are then released while the service, declared before
        // them, still exists.
        listener->Close(true);
        std::lock_guard<std::mutex> lock(mutex);
        slots.clear();
        for (const boost::shared_ptr<YSession>& session : sessions)
            session->Release();
        sessions.clear();
    }
    catch (const std::exception& e)
    {
        // Errors go to standard error, which keeps standard output to the PORT, OPEN and CLOSED
        // lines a test reads.
        std::cerr << "echo peer: " << e.what() << std::endl;
        status = 1;
    }
    Zyn::Thread::DeinitializeTaskLayer();
    return status;
}
