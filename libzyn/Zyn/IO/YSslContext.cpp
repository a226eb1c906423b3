/*
 * Sets up the TLS settings that streams are later built from, through Boost.Asio where it has a
 * fitting call and through OpenSSL on the native handle elsewhere. The constructor puts a strict
 * configuration in place, and the setters then replace or add single parts of it. PEM input comes
 * as a buffer, or as a path whose contents are read and passed to the buffer form. Failures
 * surface either as a Boost error code tested after the call or from OpenSSL's per-thread error
 * queue, which the direct PEM readers clear beforehand so that the earliest entry belongs to their
 * own step.
 */
#include "Zyn/IO/YSslContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/Crypto/TlsHelpers.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/YFile.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YSslContext";

// Returns quietly for a zero code, so it can follow each Asio call directly. The caller hands in
// its own line and function name, which makes the error point at the failing step and not at this
// helper.
void ThrowIfFailed(const boost::system::error_code& error, unsigned int line, const char* function)
{
    if (!error)
        return;
    throw Exception::TranslateYError(boost::system::system_error(error), 15, line, s_file, function,
                                     YString());
}

// The library's earliest queued error as a failure of the step.
[[noreturn]] void ThrowQueued(unsigned int line, const char* function)
{
    // ERR_get_error takes the entry off the queue and returns 0 when the queue is empty.
    const boost::system::error_code error(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category());
    // A code of 0 counts as success and ThrowIfFailed would return, so an empty queue is replaced
    // by the general PEM library error.
    ThrowIfFailed(error ? error
                        : boost::system::error_code(static_cast<int>(ERR_R_PEM_LIB),
                                                    boost::asio::error::get_ssl_category()),
                  line, function);
    // Keeps the noreturn promise on every path: returning from such a function would be undefined
    // behaviour.
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_CYPHER_FAILURE, line,
                                s_file, function, YString());
}

// A noCertMode of 7, for instance, gives the text "SetVerifyMode: Invalid noCertMode value 7".
[[noreturn]] void InvalidValue(const char* what, int value, unsigned int line)
{
    YString text("SetVerifyMode: Invalid ");
    text.append(what);
    text.append(" value ");
    text.append(std::to_string(value));
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM, line,
                                s_file, "SetVerifyMode", text);
}

struct BioFree
{
    // Releases the BIO alone. A BIO made by BIO_new_mem_buf refers to the caller's bytes and does
    // not free them.
    void operator()(BIO* bio) const { ::BIO_free(bio); }
};

// A read-only memory BIO over the buffer; an empty buffer raises YError 58.
std::unique_ptr<BIO, BioFree> ReadBio(const YSslContext::Heap& pem)
{
    const char* data = const_cast<YSslContext::Heap&>(pem).Cast<char>();
    // The bytes are not copied, so pem has to outlive the returned BIO.
    BIO* bio = ::BIO_new_mem_buf(data, static_cast<int>(pem.Size()));
    if (bio == nullptr)
        Crypto::TranslateOpenSslError();
    return std::unique_ptr<BIO, BioFree>(bio);
}

// The whole file; an empty file gives an empty buffer.
YSslContext::Heap ReadWholeFile(const File::YPath& path)
{
    File::YFile file(path, 28 | File::OPEN_READ);
    // The length is asked once, and a single read from offset 0 then fills a buffer of that size.
    YSslContext::Heap contents(file.GetLength());
    if (contents.Size() != 0)
        file.Read(0, static_cast<unsigned long>(contents.Size()),
                  static_cast<unsigned char*>(contents));
    return contents;
}

// The value is passed on by number, so the enumerators must keep Asio's own order: 17 becomes
// tlsv12_server. METHOD_LIMIT itself, 18, is already refused.
boost::asio::ssl::context::method CheckedMethod(YSslContext::Method method)
{
    // SSL 2 and SSL 3 (0-5) are refused whether or not the library still
    // offers them.
    if (static_cast<int>(method) < YSslContext::METHOD_TLSV1 || method >= YSslContext::METHOD_LIMIT)
        ThrowIfFailed(boost::asio::error::invalid_argument, __LINE__, "YSslContext");
    return static_cast<boost::asio::ssl::context::method>(method);
}

boost::asio::ssl::context MakeContext(YSslContext::Method method)
{
    // Asio's context constructor reports failure by throwing, unlike the error-code calls used
    // elsewhere, so its exception is translated here. This helper lets the member initializer do
    // that without a function try block.
    try
    {
        return boost::asio::ssl::context(CheckedMethod(method));
    }
    catch (const boost::system::system_error& e)
    {
        throw Exception::TranslateYError(e, 15, __LINE__, s_file, "YSslContext", YString());
    }
}
} // namespace

YSslContext::YSslContext(Method method)
    : m_context(MakeContext(method))
{
    boost::system::error_code error;
    // The two flags are 1 and 2, which GetVerifyMode then returns as 3.
    m_context.set_verify_mode(
        boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert, error);
    ThrowIfFailed(error, __LINE__, "YSslContext");
    // Every PEM text the context reads (keys and certificates alike) is
    // read without a pass phrase unless SetPrivateKey is given one: OpenSSL
    // would otherwise ask on the terminal.
    ::SSL_CTX_set_default_passwd_cb(m_context.native_handle(), &Crypto::RefusePassPhrase);
    // In OpenSSL's naming this is a TLS 1.2 suite with RSA key exchange. Diffie-Hellman parameters
    // or a curve installed later therefore matter to TLS 1.2 once SetCipherList admits DHE or
    // ECDHE suites.
    SetCipherList("AES256-GCM-SHA384");
}

void YSslContext::SetVerifyMode(VerifyPeer verifyPeer, NoPeerCert noCertMode,
                                RequestCert renegotiateMode)
{
    // Starts from 0, which is SSL_VERIFY_NONE, and replaces the whole earlier mode.
    // VERIFY_PEER_CHAIN with NO_PEER_CERT_FAIL and REQUEST_CERT_ONCE gives 1 + 2 + 4 = 7; with the
    // two other choices it stays 1.
    int mode = 0;
    if (verifyPeer == VERIFY_PEER_CHAIN)
    {
        // OpenSSL heeds the two further flags only together with this one, which is why they are
        // added inside this branch.
        mode = SSL_VERIFY_PEER;
        if (noCertMode == NO_PEER_CERT_FAIL)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        else if (noCertMode != NO_PEER_CERT_ACCEPT)
            InvalidValue("noCertMode", noCertMode, __LINE__);
        if (renegotiateMode == REQUEST_CERT_ONCE)
            mode |= SSL_VERIFY_CLIENT_ONCE;
        else if (renegotiateMode != REQUEST_CERT_ALWAYS)
            InvalidValue("renegotiateMode", renegotiateMode, __LINE__);
    }
    else if (verifyPeer != VERIFY_PEER_NONE)
    {
        InvalidValue("verifyPeer", verifyPeer, __LINE__);
    }
    boost::system::error_code error;
    // All values have been checked by now, so a refused argument leaves the installed mode as it
    // was.
    m_context.set_verify_mode(mode, error);
    ThrowIfFailed(error, __LINE__, "SetVerifyMode");
}

int YSslContext::GetVerifyMode() const
{
    // The cast is there because native_handle is not a const member; the call merely reads the
    // mode.
    return ::SSL_CTX_get_verify_mode(
        const_cast<boost::asio::ssl::context&>(m_context).native_handle());
}

void YSslContext::SetCipherList(const YString& list)
{
    // OpenSSL reports success as soon as the list selects at least one cipher, so an unknown name
    // beside a known one is not an error.
    if (::SSL_CTX_set_cipher_list(m_context.native_handle(), list.c_str()) != 1)
        Crypto::TranslateOpenSslError(__LINE__, s_file, "SetCipherList");
}

void YSslContext::AddTrustedCert(const Heap& pem)
{
    std::unique_ptr<BIO, BioFree> bio = ReadBio(pem);
    ::ERR_clear_error();
    X509* certificate = ::PEM_read_bio_X509(bio.get(), nullptr, &Crypto::RefusePassPhrase, nullptr);
    if (certificate == nullptr)
        ThrowQueued(__LINE__, "AddTrustedCert");
    // The store belongs to the context and must not be freed here.
    X509_STORE* store = ::SSL_CTX_get_cert_store(m_context.native_handle());
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    const int added = ::X509_STORE_add_cert(store, certificate);
    ::X509_free(certificate);
    if (added != 1)
        ThrowQueued(__LINE__, "AddTrustedCert");
}

void YSslContext::SetCertificate(const Heap& pem, bool setEllipticCurve)
{
    // Read here rather than by the adapter, which reads certificates without
    // the context's pass-phrase callback (OpenSSL would ask on the terminal
    // for a block marked encrypted).
    std::unique_ptr<BIO, BioFree> bio = ReadBio(pem);
    ::ERR_clear_error();
    X509* certificate = ::PEM_read_bio_X509(bio.get(), nullptr, &Crypto::RefusePassPhrase, nullptr);
    if (certificate == nullptr)
        ThrowQueued(__LINE__, "SetCertificate");
    // The context takes its own reference here. OpenSSL drops an installed private key of the same
    // type that does not match the new certificate, so when a pair is replaced the certificate
    // goes in before the key.
    const int used = ::SSL_CTX_use_certificate(m_context.native_handle(), certificate);
    ::X509_free(certificate);
    if (used != 1)
        ThrowQueued(__LINE__, "SetCertificate");
    // Reads the curve from the same PEM text. A failure at this point does not take back the
    // certificate.
    if (setEllipticCurve)
        Crypto::SetContextEllipticCurveFromX509(m_context.native_handle(), pem);
}

void YSslContext::SetPrivateKey(const Heap& pem, const YString& passPhrase)
{
    const char* data = const_cast<Heap&>(pem).Cast<char>();
    boost::system::error_code error;
    if (!passPhrase.empty())
    {
        const std::string phrase(passPhrase);
        // The phrase is captured by value because the context keeps the callback after this method
        // returns. It stays installed until a later SetPrivateKey replaces it.
        m_context.set_password_callback(
            [phrase](std::size_t, boost::asio::ssl::context::password_purpose) { return phrase; },
            error);
        ThrowIfFailed(error, __LINE__, "SetPrivateKey");
    }
    else
    {
        // A pass phrase given to an earlier key is not offered to this one.
        ::SSL_CTX_set_default_passwd_cb(m_context.native_handle(), &Crypto::RefusePassPhrase);
    }
    // The callback has to be in place first, since decryption asks the context for the phrase
    // during this call. OpenSSL also refuses a key that does not match an installed certificate of
    // the same type.
    m_context.use_private_key(boost::asio::buffer(data, pem.Size()), boost::asio::ssl::context::pem,
                              error);
    ThrowIfFailed(error, __LINE__, "SetPrivateKey");
}

void YSslContext::SetDiffieHellmanKey(const Heap& pem)
{
    std::unique_ptr<BIO, BioFree> bio = ReadBio(pem);
    ::ERR_clear_error();
    // A raw pointer, because ownership passes to the context on success; a path that fails before
    // that must free it.
    EVP_PKEY* parameters = Crypto::ReadPemParameters(bio.get());
    if (parameters == nullptr)
        ThrowQueued(__LINE__, "SetDiffieHellmanKey");
    // On success the context owns the parameters.
    if (::SSL_CTX_set0_tmp_dh_pkey(m_context.native_handle(), parameters) != 1)
    {
        ::EVP_PKEY_free(parameters);
        ThrowQueued(__LINE__, "SetDiffieHellmanKey");
    }
}

void YSslContext::AddTrustedCertPath(const File::YPath& path)
{
    // The temporary buffer lives until the end of this statement, so it outlasts the BIO that
    // points into it.
    AddTrustedCert(ReadWholeFile(path));
}

void YSslContext::SetCertificatePath(const File::YPath& path, bool setEllipticCurve)
{
    SetCertificate(ReadWholeFile(path), setEllipticCurve);
}

void YSslContext::SetPrivateKeyPath(const File::YPath& path, const YString& passPhrase)
{
    // The key is parsed during the call, so the file's bytes need not live longer than this
    // statement.
    SetPrivateKey(ReadWholeFile(path), passPhrase);
}

void YSslContext::SetDiffieHellmanKeyPath(const File::YPath& path)
{
    SetDiffieHellmanKey(ReadWholeFile(path));
}

void YSslContext::SetVerifyCallback(const boost::function<bool(bool, int, const char*)>& callback,
                                    bool alwaysCall)
{
    // Calling an empty boost::function throws, which would otherwise happen in the middle of a
    // handshake.
    if (!callback)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "SetVerifyCallback",
                                    "No verification function given");
    boost::system::error_code error;
    // Both values are captured by copy, as the context holds the function for as long as it may
    // verify peers.
    m_context.set_verify_callback(
        [callback, alwaysCall](bool preverified, boost::asio::ssl::verify_context& context) {
            // Returning true here keeps the good result that OpenSSL has already reached.
            if (!alwaysCall && preverified)
                return true;
            const int code = ::X509_STORE_CTX_get_error(context.native_handle());
            // The answer replaces OpenSSL's own: true for a certificate that failed lets
            // verification go on in spite of the error. For a passed one the code is X509_V_OK,
            // which is 0.
            return callback(preverified, code, ::X509_verify_cert_error_string(code));
        },
        error);
    ThrowIfFailed(error, __LINE__, "SetVerifyCallback");
    // Writes back the mode just read, so installing a callback leaves the peer verification flags
    // unchanged.
    m_context.set_verify_mode(GetVerifyMode(), error);
    ThrowIfFailed(error, __LINE__, "SetVerifyCallback");
}
} // namespace IO
} // namespace Zyn
