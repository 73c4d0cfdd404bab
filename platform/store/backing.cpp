// Which mail store the store namespace class stands for: the settings'
// "backing" (see platform/store/imap/imapaccount.h) chooses the Maildir
// store (the default) or the IMAP account, each time a namespace is made.
#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/imapstore.h"
#include "platform/store/storeapi.h"

namespace platform {

HRESULT CreateStoreNamespace(REFIID iid, void** object) {
    if (imap::ConfiguredBacking() == imap::Backing::Imap)
        return imap::CreateImapNamespace(iid, object);
    return CreateMaildirNamespace(iid, object);
}

} // namespace platform
