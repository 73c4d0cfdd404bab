#include "platform/store/imap/imapstore.h"

#include "platform/store/imap/imaplog.h"
#include "platform/store/imap/mailboxname.h"

#include <algorithm>
#include <cctype>

namespace platform::imap {
namespace {

std::string upperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool isInbox(const std::string& mailbox) {
    return upperCase(mailbox) == "INBOX";
}

// "1:3,7,9:10" for a sorted list of UIDs.
std::string sequenceSet(std::vector<std::uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string out;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!out.empty())
            out.push_back(',');
        out += std::to_string(uids[i]);
        if (j > i)
            out += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}

// The items of a FETCH response: name (upper case) -> value.
std::map<std::string, const Value*> fetchItems(const Response& response) {
    std::map<std::string, const Value*> items;
    if (response.values.empty() || response.values[0].kind != Value::Kind::List)
        return items;
    const auto& list = response.values[0].items;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        if (list[i].kind == Value::Kind::Atom)
            items[upperCase(list[i].text)] = &list[i + 1];
    return items;
}

bool readStatus(const std::vector<Response>& untagged, const std::string& mailbox,
                std::map<std::string, std::uint32_t>& values) {
    for (const Response& response : untagged) {
        if (response.name != "STATUS" || response.values.size() < 2 || !response.values[0].IsText())
            continue;
        const std::string& name = response.values[0].text;
        if (name != mailbox && !(isInbox(name) && isInbox(mailbox)))
            continue;
        const auto& items = response.values[1].items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            std::uint32_t number = 0;
            if (items[i].IsText() && items[i + 1].AsNumber(number))
                values[upperCase(items[i].text)] = number;
        }
        return true;
    }
    return false;
}

constexpr struct {
    const char* attribute;
    int kind;
} kSpecialUses[] = {
    {"\\TRASH", FOLDER_DELETED}, {"\\SENT", FOLDER_SENT}, {"\\DRAFTS", FOLDER_DRAFT}};

} // namespace

ImapStore::ImapStore(Endpoint endpoint, std::string stateFolder, StoreOptions options)
    : endpoint_(std::move(endpoint)), local_(std::move(stateFolder)), options_(std::move(options)) {
    endpoint_.extraCa += options_.extraCa;
}

ImapStore::~ImapStore() {
    watcher_.reset(); // its threads first: they map ids through the local state
    session_.reset();
}

bool ImapStore::Open(std::string& error) {
    if (!local_.Open(error))
        return false;
    session_ = std::make_unique<Session>(endpoint_, options_.session);
    if (!session_->Start(error)) {
        session_.reset();
        return false;
    }
    readSpecialUse();
    return true;
}

Watcher::Mode ImapStore::NotificationMode() const {
    return session_ && session_->Has("NOTIFY") ? Watcher::Mode::Notify : Watcher::Mode::Idle;
}

Watcher& ImapStore::watcher() {
    std::lock_guard guard(mutex_);
    if (!watcher_) {
        Endpoint endpoint = endpoint_;
        watcher_ = std::make_unique<Watcher>(
            NotificationMode(),
            [endpoint](Connection& connection, std::string& error) {
                return connection.Open(endpoint, error);
            },
            [this](const std::string& mailbox, std::uint32_t validity, std::uint32_t uid) {
                return local_.IdOf(mailbox, validity, uid);
            },
            options_.poster, options_.watcher);
    }
    return *watcher_;
}

bool ImapStore::list(Session::Link& link, const std::string& pattern, bool specialUse, bool counts,
                     std::vector<Listed>& out) {
    Connection& connection = link.connection();
    const bool extended = connection.Has("LIST-EXTENDED");
    Command command("LIST");
    if (specialUse && extended)
        command.Atom("(SPECIAL-USE)");
    command.String("").String(pattern);
    std::string returns;
    if (extended && connection.Has("SPECIAL-USE"))
        returns = "SPECIAL-USE";
    if (counts && connection.Has("LIST-STATUS"))
        returns += std::string(returns.empty() ? "" : " ") + "STATUS (MESSAGES UNSEEN)";
    if (!returns.empty())
        command.Atom("RETURN (" + returns + ")");
    Reply reply = link.Command(command, true);
    if (!reply.Ok()) {
        qCWarning(lcImap) << "cannot list the folders:" << reply.Describe().c_str();
        return false;
    }
    out.clear();
    for (const Response& response : reply.untagged) {
        if (response.name != "LIST" || response.values.size() < 3 || !response.values[2].IsText())
            continue;
        Listed listed;
        listed.mailbox = response.values[2].text;
        for (const Value& attribute : response.values[0].items)
            if (attribute.IsText())
                listed.attributes.push_back(upperCase(attribute.text));
        std::map<std::string, std::uint32_t> status;
        if (readStatus(reply.untagged, listed.mailbox, status)) {
            listed.hasCounts = true;
            listed.total = status["MESSAGES"];
            listed.unread = status["UNSEEN"];
        }
        out.push_back(std::move(listed));
    }
    return true;
}

HRESULT ImapStore::readSpecialUse() {
    if (!session_->Has("SPECIAL-USE"))
        return S_FALSE;
    std::vector<Listed> listed;
    bool ok = false;
    session_->Run([&](Session::Link& link) { ok = list(link, "*", true, false, listed); });
    if (!ok)
        return E_FAIL;
    std::map<int, std::string> found;
    for (const Listed& entry : listed) {
        if (std::count(entry.attributes.begin(), entry.attributes.end(), "\\NONEXISTENT") ||
            std::count(entry.attributes.begin(), entry.attributes.end(), "\\NOSELECT"))
            continue;
        for (const auto& use : kSpecialUses)
            if (std::count(entry.attributes.begin(), entry.attributes.end(), use.attribute))
                found.try_emplace(use.kind, entry.mailbox);
    }
    std::lock_guard guard(mutex_);
    specialUse_ = std::move(found);
    return S_OK;
}

std::string ImapStore::displayOf(const std::string& mailbox) const {
    if (isInbox(mailbox))
        return "Inbox";
    std::string name = mailbox;
    std::string prefix = session_ ? session_->Prefix() : std::string();
    if (!prefix.empty() && name.size() > prefix.size() &&
        name.compare(0, prefix.size(), prefix) == 0)
        name.erase(0, prefix.size());
    std::string decoded;
    return DecodeMailboxName(name, decoded) ? decoded : name;
}

bool ImapStore::mailboxOf(const std::string& display, std::string& mailbox) const {
    if (display == "Inbox") {
        mailbox = "INBOX";
        return true;
    }
    std::string encoded;
    if (!EncodeMailboxName(display, encoded))
        return false;
    mailbox = session_->Prefix() + encoded;
    return true;
}

bool ImapStore::IsValidFolderName(const std::string& display) const {
    std::string encoded;
    char delimiter = session_ ? session_->Delimiter() : '/';
    return !display.empty() && display.size() <= kFolderNameMax &&
           display.find_first_of("\r\n%*") == std::string::npos &&
           (delimiter == '\0' || display.find(delimiter) == std::string::npos) &&
           !isInbox(display) && EncodeMailboxName(display, encoded);
}

int ImapStore::SpecialKindOf(const std::string& mailbox) {
    if (isInbox(mailbox))
        return FOLDER_INBOX;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [kind, name] : specialUse_)
            if (name == mailbox)
                return kind;
    }
    for (int kind = FOLDER_OUTBOX; kind < kSpecialFolderCount; ++kind) {
        {
            std::lock_guard guard(mutex_);
            if (specialUse_.count(kind))
                continue;
        }
        std::string fromFile;
        if (mailboxOf(local_.SpecialName(kind), fromFile) && fromFile == mailbox)
            return kind;
    }
    return -1;
}

ImapStore::Folder ImapStore::folderOf(const std::string& mailbox) {
    Folder folder;
    folder.mailbox = isInbox(mailbox) ? "INBOX" : mailbox;
    folder.id = local_.FolderId(folder.mailbox);
    folder.display = displayOf(folder.mailbox);
    folder.kind = SpecialKindOf(folder.mailbox);
    return folder;
}

HRESULT ImapStore::TopLevelFolders(std::vector<Folder>& folders) {
    readSpecialUse();
    std::vector<Listed> listed;
    bool ok = false;
    std::string prefix = session_->Prefix();
    if (!session_->Run(
            [&](Session::Link& link) { ok = list(link, prefix + "%", false, true, listed); }) ||
        !ok)
        return E_FAIL;
    folders.clear();
    Folder inbox = folderOf("INBOX");
    std::vector<Folder> others;
    for (const Listed& entry : listed) {
        if (std::count(entry.attributes.begin(), entry.attributes.end(), "\\NOSELECT") ||
            std::count(entry.attributes.begin(), entry.attributes.end(), "\\NONEXISTENT"))
            continue;
        if (isInbox(entry.mailbox)) {
            inbox.total = entry.total;
            inbox.unread = entry.unread;
            continue;
        }
        if (entry.mailbox.size() <= prefix.size())
            continue;
        Folder folder = folderOf(entry.mailbox);
        if (folder.id == 0)
            continue;
        folder.total = entry.total;
        folder.unread = entry.unread;
        others.push_back(std::move(folder));
    }
    std::sort(others.begin(), others.end(),
              [](const Folder& a, const Folder& b) { return a.id < b.id; });
    folders.push_back(std::move(inbox));
    folders.insert(folders.end(), others.begin(), others.end());
    return S_OK;
}

HRESULT ImapStore::FolderById(STOREFOLDERID id, Folder& folder) {
    std::string mailbox;
    if (!local_.MailboxOf(id, mailbox))
        return E_INVALIDARG;
    folder = folderOf(mailbox);
    return S_OK;
}

HRESULT ImapStore::SpecialFolder(int kind, bool create, Folder& folder, SpecialSource* source) {
    auto tell = [&](SpecialSource s) {
        if (source)
            *source = s;
    };
    if (kind < 0 || kind >= kSpecialFolderCount)
        return E_INVALIDARG;
    if (kind == FOLDER_INBOX) {
        folder = folderOf("INBOX");
        tell(SpecialSource::Inbox);
        return S_OK;
    }
    readSpecialUse();
    {
        std::string marked;
        {
            std::lock_guard guard(mutex_);
            if (auto found = specialUse_.find(kind); found != specialUse_.end())
                marked = found->second;
        }
        if (!marked.empty()) {
            folder = folderOf(marked);
            tell(SpecialSource::SpecialUse);
            return folder.id ? S_OK : E_FAIL;
        }
    }
    std::string display = local_.SpecialName(kind);
    std::string mailbox;
    if (display.empty() || !mailboxOf(display, mailbox)) {
        tell(SpecialSource::Missing);
        return E_FAIL;
    }
    std::vector<Listed> listed;
    bool ok = false;
    session_->Run([&](Session::Link& link) { ok = list(link, mailbox, false, false, listed); });
    bool exists = ok && std::any_of(listed.begin(), listed.end(), [&](const Listed& e) {
                      return e.mailbox == mailbox &&
                             !std::count(e.attributes.begin(), e.attributes.end(), "\\NOSELECT") &&
                             !std::count(e.attributes.begin(), e.attributes.end(), "\\NONEXISTENT");
                  });
    if (exists) {
        folder = folderOf(mailbox);
        tell(SpecialSource::File);
        return folder.id ? S_OK : E_FAIL;
    }
    folder = Folder{};
    folder.mailbox = mailbox;
    folder.display = display;
    folder.kind = kind;
    if (!create) {
        tell(SpecialSource::Missing);
        return S_FALSE;
    }
    tell(SpecialSource::File);
    return CreateFolder(display, folder);
}

HRESULT ImapStore::CreateFolder(const std::string& display, Folder& folder) {
    std::string mailbox;
    if (!IsValidFolderName(display) || !mailboxOf(display, mailbox))
        return E_INVALIDARG;
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        Reply reply = link.Command(Command("CREATE").String(mailbox), false);
        if (!reply.Ok()) {
            if (reply.code != "ALREADYEXISTS")
                qCWarning(lcImap) << "cannot make the folder" << display.c_str() << ":"
                                  << reply.Describe().c_str();
            return;
        }
        // So that mail clients that show subscribed folders show it.
        link.Command(Command("SUBSCRIBE").String(mailbox), true);
        result = S_OK;
    });
    if (Failed(result))
        return result;
    folder = folderOf(mailbox);
    return folder.id ? S_OK : E_FAIL;
}

HRESULT ImapStore::Counts(const std::string& mailbox, std::uint32_t& total, std::uint32_t& unread) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        Reply reply =
            link.Command(Command("STATUS").String(mailbox).Atom("(MESSAGES UNSEEN)"), true);
        std::map<std::string, std::uint32_t> values;
        if (reply.Ok() && readStatus(reply.untagged, mailbox, values)) {
            total = values["MESSAGES"];
            unread = values["UNSEEN"];
            result = S_OK;
        }
    });
    return result;
}

HRESULT ImapStore::resolve(Session::Link& link, const std::string& mailbox, MESSAGEID id,
                           std::uint32_t& uid, Selection& selection) {
    Reply failure;
    if (!link.Select(mailbox, selection, &failure)) {
        qCInfo(lcImap) << "cannot open" << mailbox.c_str() << ":" << failure.Describe().c_str();
        return E_FAIL;
    }
    if (!local_.UidOf(mailbox, selection.validity, id, uid)) {
        qCInfo(lcImap) << "message id" << id << "of" << mailbox.c_str()
                       << "is from before its UIDVALIDITY changed: it names no message";
        return S_FALSE;
    }
    return S_OK;
}

HRESULT ImapStore::present(Session::Link& link, std::uint32_t uid, bool& there) {
    std::map<std::uint32_t, std::string> none;
    return fetch(link, {uid}, false, none, &there);
}

// A session sees a message another client added only once the server has
// told it (at the end of some command): a UID not found is looked for once
// more after a NOOP.
HRESULT ImapStore::fetch(Session::Link& link, std::vector<std::uint32_t> uids, bool texts,
                         std::map<std::uint32_t, std::string>& found, bool* allThere) {
    for (int attempt = 0; attempt < 2 && !uids.empty(); ++attempt) {
        if (attempt == 1 && link.Command(Command("NOOP"), true).Broken())
            return E_FAIL;
        Reply reply = link.Command(Command("UID")
                                       .Atom("FETCH")
                                       .Atom(sequenceSet(uids))
                                       .Atom(texts ? "(UID BODY.PEEK[])" : "(UID)"),
                                   true);
        if (!reply.Ok())
            return E_FAIL;
        for (const Response& response : reply.untagged) {
            if (response.name != "FETCH")
                continue;
            auto items = fetchItems(response);
            std::uint32_t uid = 0;
            if (!items.count("UID") || !items["UID"]->AsNumber(uid) ||
                std::find(uids.begin(), uids.end(), uid) == uids.end())
                continue;
            if (texts) {
                auto body = items.find("BODY[]");
                if (body == items.end())
                    continue;
                found[uid] =
                    body->second->kind == Value::Kind::Nil ? std::string() : body->second->text;
            } else {
                found[uid];
            }
            std::erase(uids, uid);
        }
    }
    if (allThere)
        *allThere = uids.empty();
    return S_OK;
}

HRESULT ImapStore::Messages(const std::string& mailbox, std::vector<Message>& messages) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        Selection selection;
        if (!link.Select(mailbox, selection))
            return;
        messages.clear();
        Reply reply =
            link.Command(Command("UID").Atom("FETCH").Atom("1:*").Atom("(UID RFC822.SIZE)"), true);
        if (!reply.Ok()) {
            // An empty mailbox is "no messages" to some servers.
            result = selection.exists == 0 && !reply.Broken() ? S_OK : E_FAIL;
            return;
        }
        for (const Response& response : reply.untagged) {
            if (response.name != "FETCH")
                continue;
            auto items = fetchItems(response);
            std::uint32_t uid = 0;
            std::uint64_t size = 0;
            if (!items.count("UID") || !items["UID"]->AsNumber(uid))
                continue;
            if (items.count("RFC822.SIZE"))
                items["RFC822.SIZE"]->AsNumber(size);
            MESSAGEID id = local_.IdOf(mailbox, selection.validity, uid);
            if (id != 0)
                messages.push_back({id, size});
        }
        std::sort(messages.begin(), messages.end(),
                  [](const Message& a, const Message& b) { return a.id < b.id; });
        messages.erase(std::unique(messages.begin(), messages.end(),
                                   [](const Message& a, const Message& b) { return a.id == b.id; }),
                       messages.end());
        result = S_OK;
    });
    return result;
}

HRESULT ImapStore::Texts(const std::string& mailbox, const std::vector<MESSAGEID>& ids,
                         std::map<MESSAGEID, std::string>& texts) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        Selection selection;
        if (!link.Select(mailbox, selection))
            return;
        std::map<std::uint32_t, MESSAGEID> byUid;
        for (MESSAGEID id : ids) {
            std::uint32_t uid = 0;
            if (local_.UidOf(mailbox, selection.validity, id, uid))
                byUid[uid] = id;
        }
        result = S_OK;
        if (byUid.empty())
            return;
        std::vector<std::uint32_t> uids;
        for (const auto& [uid, id] : byUid)
            uids.push_back(uid);
        std::map<std::uint32_t, std::string> found;
        if (Failed(fetch(link, uids, true, found))) {
            result = E_FAIL;
            return;
        }
        for (auto& [uid, text] : found)
            texts[byUid[uid]] = std::move(text);
    });
    return result;
}

HRESULT ImapStore::Text(const std::string& mailbox, MESSAGEID id, std::string& text) {
    std::map<MESSAGEID, std::string> texts;
    HRESULT result = Texts(mailbox, {id}, texts);
    if (Failed(result))
        return result;
    auto found = texts.find(id);
    if (found == texts.end())
        return S_FALSE;
    text = std::move(found->second);
    return S_OK;
}

HRESULT ImapStore::Append(const std::string& mailbox, const std::string& text, MESSAGEID& id) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        if (!link.Fresh())
            return;
        // Never repeated: a message that may have arrived must not arrive twice.
        Reply reply = link.Command(Command("APPEND").String(mailbox).Literal(text), false);
        if (!reply.Ok()) {
            qCWarning(lcImap) << "the server did not take the message:" << reply.Describe().c_str();
            return;
        }
        std::uint32_t validity = 0, uid = 0;
        if (reply.code == "APPENDUID" && reply.codeArgs.size() >= 2 &&
            reply.codeArgs[0].AsNumber(validity) && reply.codeArgs[1].AsNumber(uid)) {
            id = local_.IdOf(mailbox, validity, uid);
            result = id ? S_OK : E_FAIL;
            return;
        }
        // No UIDPLUS: the newest message of the mailbox is taken for it.
        link.Unselect();
        Selection selection;
        if (!link.Select(mailbox, selection))
            return;
        Reply newest = link.Command(Command("UID").Atom("SEARCH").Atom("UID").Atom("*"), true);
        for (const Response& response : newest.untagged)
            if (response.name == "SEARCH" && !response.values.empty() &&
                response.values[0].AsNumber(uid))
                id = local_.IdOf(mailbox, selection.validity, uid);
        qCInfo(lcImap) << "the server names no new UID (no UIDPLUS): the newest message of"
                       << mailbox.c_str() << "is taken for the one stored";
        result = id ? S_OK : E_FAIL;
    });
    return result;
}

HRESULT ImapStore::Delete(const std::string& mailbox, MESSAGEID id) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        std::uint32_t uid = 0;
        Selection selection;
        bool there = false;
        if (resolve(link, mailbox, id, uid, selection) != S_OK ||
            Failed(present(link, uid, there)) || !there)
            return;
        std::string set = std::to_string(uid);
        Reply stored = link.Command(
            Command("UID").Atom("STORE").Atom(set).Atom("+FLAGS.SILENT").Atom("(\\Deleted)"), true);
        if (!stored.Ok())
            return;
        if (link.connection().Has("UIDPLUS"))
            link.Command(Command("UID").Atom("EXPUNGE").Atom(set), true);
        else
            qCInfo(lcImap) << "no UIDPLUS: the message is marked deleted for the mail client";
        result = S_OK;
    });
    return result;
}

HRESULT ImapStore::Move(const std::string& from, const std::string& to, MESSAGEID id) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        std::uint32_t uid = 0;
        Selection selection;
        bool there = false;
        if (resolve(link, from, id, uid, selection) != S_OK || Failed(present(link, uid, there)) ||
            !there)
            return;
        if (from == to) {
            result = S_OK;
            return;
        }
        const std::string set = std::to_string(uid);
        if (link.connection().Has("MOVE")) {
            Command move = Command("UID").Atom("MOVE").Atom(set).String(to);
            Reply reply = link.Command(move, false);
            if (reply.Broken()) {
                // Whether the server moved it before the line broke: if the
                // message has left, it has.
                Selection again;
                if (!link.Select(from, again) || again.validity != selection.validity ||
                    Failed(present(link, uid, there)))
                    return;
                if (!there) {
                    qCInfo(lcImap) << "the connection broke during a move; the message had left"
                                   << from.c_str() << "- taken as moved";
                    result = S_OK;
                    return;
                }
                reply = link.Command(move, false);
            }
            if (reply.Ok())
                result = S_OK;
            else
                qCWarning(lcImap) << "cannot move a message to" << to.c_str() << ":"
                                  << reply.Describe().c_str();
            return;
        }
        Reply copied = link.Command(Command("UID").Atom("COPY").Atom(set).String(to), false);
        if (!copied.Ok()) {
            qCWarning(lcImap) << "cannot copy a message to" << to.c_str() << ":"
                              << copied.Describe().c_str();
            return;
        }
        Reply stored = link.Command(
            Command("UID").Atom("STORE").Atom(set).Atom("+FLAGS.SILENT").Atom("(\\Deleted)"), true);
        if (stored.Ok() && link.connection().Has("UIDPLUS"))
            link.Command(Command("UID").Atom("EXPUNGE").Atom(set), true);
        else if (stored.Ok())
            qCInfo(lcImap) << "no MOVE and no UIDPLUS: the moved message stays marked deleted in"
                           << from.c_str() << "for the mail client to expunge";
        result = S_OK;
    });
    return result;
}

HRESULT ImapStore::Copy(const std::string& from, const std::string& to, MESSAGEID id) {
    HRESULT result = E_FAIL;
    session_->Run([&](Session::Link& link) {
        std::uint32_t uid = 0;
        Selection selection;
        bool there = false;
        if (resolve(link, from, id, uid, selection) != S_OK || Failed(present(link, uid, there)) ||
            !there)
            return;
        Reply copied =
            link.Command(Command("UID").Atom("COPY").Atom(std::to_string(uid)).String(to), false);
        result = copied.Ok() ? S_OK : E_FAIL;
    });
    return result;
}

HRESULT ImapStore::Register(const void* owner, const std::string& mailbox, STOREHWND window) {
    std::uint32_t validity = 0, uidNext = 0;
    bool ok = false;
    session_->Run([&](Session::Link& link) {
        Reply reply =
            link.Command(Command("STATUS").String(mailbox).Atom("(UIDNEXT UIDVALIDITY)"), true);
        std::map<std::string, std::uint32_t> values;
        if (reply.Ok() && readStatus(reply.untagged, mailbox, values)) {
            validity = values["UIDVALIDITY"];
            uidNext = values["UIDNEXT"];
            ok = validity != 0;
        }
    });
    if (!ok)
        return E_FAIL;
    local_.IdOf(mailbox, validity, 0); // the epoch of what is announced
    return watcher().Add(owner, mailbox, window, validity, uidNext > 0 ? uidNext - 1 : 0) ? S_OK
                                                                                          : E_FAIL;
}

HRESULT ImapStore::Unregister(const void* owner, const std::string& mailbox, STOREHWND window) {
    Watcher* watcher = nullptr;
    {
        std::lock_guard guard(mutex_);
        watcher = watcher_.get();
    }
    return watcher && watcher->Remove(owner, mailbox, window) ? S_OK : E_FAIL;
}

void ImapStore::RemoveOwner(const void* owner) {
    Watcher* watcher = nullptr;
    {
        std::lock_guard guard(mutex_);
        watcher = watcher_.get();
    }
    if (watcher)
        watcher->RemoveOwner(owner);
}

} // namespace platform::imap
