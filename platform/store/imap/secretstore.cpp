/*
 * Reads and stores the IMAP password of one server and user in the desktop secret store, through
 * libsecret's synchronous calls. Items are found by three string attributes under one shared
 * schema. Both calls turn a service failure into the explanatory text of unavailable, and a
 * missing or unkept item into its own message; in every failure they answer false with that text
 * in error.
 */
#include "platform/store/imap/secretstore.h"

#include <libsecret/secret.h>

namespace platform::imap {
namespace {

const SecretSchema* schema() {
    // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the attributes alone, so items written
    // by other tools under another schema name are found too. The entry with a nullptr name ends
    // the attribute list.
    static const SecretSchema tarnixSchema = {"org.tarnix.ImapPassword",
                                              SECRET_SCHEMA_DONT_MATCH_NAME,
                                              {
                                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                  {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              },
                                              0,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr};
    return &tarnixSchema;
}

std::string unavailable(GError* failure) {
    // A GError without a message still yields readable text.
    std::string detail = failure && failure->message ? failure->message : "no answer";
    return "the desktop's secret store is not available (" + detail +
           "): no secret service (GNOME Keyring, KWallet, KeePassXC) answers on this session's "
           "bus. Keep the password in a file of mode 0600 instead and name it with "
           "`tarnix store account set password-file=PATH`";
}

} // namespace

bool LookupSecret(const std::string& server, const std::string& user, std::string& password,
                  std::string& error) {
    GError* failure = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &failure, "service", "tarnix-imap", "server",
                                    server.c_str(), "user", user.c_str(), nullptr);
    // An error means the service could not be reached or failed; a null result with no error means
    // it answered but holds no matching item.
    if (failure) {
        error = unavailable(failure);
        g_error_free(failure);
        return false;
    }
    if (!found) {
        error = "the desktop's secret store has no password for " + user + " on " + server +
                "; store one with `tarnix store account password`";
        return false;
    }
    // The password is copied into the caller's string before libsecret's copy is released.
    password = found;
    secret_password_free(found);
    return true;
}

bool StoreSecret(const std::string& server, const std::string& user, const std::string& password,
                 std::string& error) {
    GError* failure = nullptr;
    std::string label = "Tarnix: IMAP password of " + user + " on " + server;
    // The item goes into the default collection under a readable label, with the same attributes
    // LookupSecret searches by.
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &failure,
        "service", "tarnix-imap", "server", server.c_str(), "user", user.c_str(), nullptr);
    if (failure) {
        error = unavailable(failure);
        g_error_free(failure);
        return false;
    }
    if (!stored) {
        error = "the desktop's secret store did not keep the password";
        return false;
    }
    return true;
}

} // namespace platform::imap
