/*
 * Maps the store library's folder and message calls onto IMAP commands, each run as a job on the
 * Session's thread and judged by run(), which reports Offline when a job could not run or the
 * session went offline during it. A LocalState turns message ids into a mailbox, UIDVALIDITY and
 * UID, and keeps what the server told (capabilities, prefix, delimiter, special-use marks,
 * top-level names) so that folders can still be named without the server. Folders asked for while
 * offline get ids in provisional_; resolve() binds them later and replays their notification
 * registrations. The keeper thread reconnects, binds and checks watched mailboxes. Open() must
 * succeed before any other call.
 */
#include "platform/store/imap/imapstore.h"

#include "platform/store/imap/imaplog.h"
#include "platform/store/imap/mailboxname.h"

#include <algorithm>
#include <cctype>

namespace platform::imap {
namespace {

// Works byte by byte with std::toupper; the cast keeps bytes above 127 from reaching it as
// negative values.
std::string upperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// IMAP treats INBOX as case-insensitive, so "inbox" and "Inbox" match as well.
bool isInbox(const std::string& mailbox) {
    return upperCase(mailbox) == "INBOX";
}

// As the watcher names mailboxes (INBOX in upper case).
std::string canonicalMailbox(const std::string& mailbox) {
    return isInbox(mailbox) ? "INBOX" : mailbox;
}

// "1:3,7,9:10" for a sorted list of UIDs.
std::string sequenceSet(std::vector<std::uint32_t> uids) {
    // Example: {9, 1, 3, 2, 7, 10, 3} sorts and loses its duplicate to become 1 2 3 7 9 10, which
    // gives "1:3,7,9:10". An empty list gives an empty string.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string out;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        // j moves over consecutive UIDs, so i..j forms one range. A single UID gets no ":".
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
    // The first value of a FETCH response is the parenthesized list of alternating names and
    // values. A trailing name without a value is dropped, and a repeated name keeps its last
    // value. The pointers point into response, so the map must not outlive it.
    std::map<std::string, const Value*> items;
    if (response.values.empty() || response.values[0].kind != Value::Kind::List)
        return items;
    const auto& list = response.values[0].items;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        if (list[i].kind == Value::Kind::Atom)
            items[upperCase(list[i].text)] = &list[i + 1];
    return items;
}

// The value of a header field (the first; folded lines joined), or empty.
std::string headerField(const std::string& header, const std::string& name) {
    // Example: for the name "Message-ID", the line "message-id: <a@b>" matches "MESSAGE-ID:" and
    // gives "<a@b>".
    const std::string wanted = upperCase(name) + ":";
    std::string value;
    bool in = false;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        // Each line is taken without its LF and without a trailing CR. The first empty line ends
        // the header block, so body lines are never read.
        std::string line = header.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // A continuation line (one starting with a space or tab) is appended together with its
        // whitespace. The first other line after the match ends the search, so only the first
        // occurrence counts.
        if (in && (line[0] == ' ' || line[0] == '\t'))
            value += line;
        else if (in)
            break;
        else if (upperCase(line.substr(0, wanted.size())) == wanted) {
            in = true;
            value = line.substr(wanted.size());
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // Spaces and tabs are trimmed at both ends; a value made only of blanks gives an empty string.
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// Arrival time and size of a FETCH response, the way a copy keeps them.
std::string arrivalAndSize(const std::map<std::string, const Value*>& items) {
    auto date = items.find("INTERNALDATE");
    auto size = items.find("RFC822.SIZE");
    // The size is used as its raw text, so two marks are equal only when the server wrote date and
    // size alike, e.g. "<date>/4286".
    if (date == items.end() || size == items.end() || !date->second->IsText())
        return {};
    return date->second->text + "/" + size->second->text;
}

// Returns at the first STATUS response for mailbox (the same name, or INBOX in any case on both
// sides), even when none of its pairs read as numbers. Example: "(MESSAGES 12 UNSEEN 3)" gives
// MESSAGES 12 and UNSEEN 3. A second value that is not a list has no items and yields nothing.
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

// Given in upper case because list() upper-cases attributes before they are compared with these.
constexpr struct {
    const char* attribute;
    int kind;
} kSpecialUses[] = {
    {"\\TRASH", FOLDER_DELETED}, {"\\SENT", FOLDER_SENT}, {"\\DRAFTS", FOLDER_DRAFT}};

} // namespace

ImapStore::ImapStore(Endpoint endpoint, std::string stateFolder, StoreOptions options)
    : endpoint_(std::move(endpoint)), local_(std::move(stateFolder)), options_(std::move(options)) {
    // The options' extra CA entries are added to the endpoint before the session or the watcher
    // copies it.
    endpoint_.extraCa += options_.extraCa;
}

ImapStore::~ImapStore() {
    // The keeper goes first, since it calls into both the session and the watcher.
    if (keeper_.joinable()) {
        {
            std::lock_guard guard(keeperMutex_);
            keeperStop_ = true;
        }
        keeperWake_.notify_all();
        keeper_.join();
    }
    {
        std::lock_guard guard(mutex_);
        // Only plain folders (kind < 0) that were never bound are warned about.
        for (const auto& [id, folder] : provisional_)
            if (folder.mailbox.empty() && folder.kind < 0)
                qCWarning(lcImap) << "the folder" << folder.display.c_str()
                                  << "was not made: the server was not reached";
    }
    watcher_.reset(); // its threads first: they map ids through the local state
    session_.reset();
}

bool ImapStore::Open(std::string& error) {
    // The local state is opened first, because ids and the saved facts come from it.
    if (!local_.Open(error))
        return false;
    ServerFacts known;
    // facts_ and saved_ both start from the saved copy, so rememberFacts() writes only what
    // changes. Known seeds the session, so Has(), Prefix() and Delimiter() can answer before any
    // login.
    factsKnown_ = local_.LoadFacts(known);
    if (factsKnown_)
        facts_ = saved_ = known;
    session_ = std::make_unique<Session>(
        endpoint_, options_.session,
        Session::Known{known.capabilities, known.prefix, known.delimiter});
    // Each change of the online state wakes the keeper, which then runs reached() or schedules its
    // next attempt.
    session_->SetListener([this](bool) { nudgeKeeper(); });
    bool unreachable = false;
    // Three outcomes. Connected. Unreachable with openOffline: the store opens offline and the
    // keeper keeps trying. Anything else, including a refused login or certificate, fails Open()
    // and drops the session.
    if (session_->Start(error, &unreachable)) {
        readSpecialUse();
        rememberFacts();
    } else if (options_.openOffline && unreachable) {
        qCWarning(lcImap) << "cannot reach" << endpoint_.host.c_str() << ":" << error.c_str()
                          << (factsKnown_ ? "- working from what this machine knows of the account"
                                          : "- nothing is known of the account yet: its folders "
                                            "are named once the server answers")
                          << "and trying again in the background";
        error.clear();
    } else {
        session_.reset();
        return false;
    }
    // Started only once Open() has succeeded.
    keeper_ = std::thread([this] { keep(); });
    return true;
}

Watcher::Mode ImapStore::NotificationMode() const {
    // With NOTIFY, one connection can watch several mailboxes; without it the watcher uses IDLE.
    // While offline, the capability list may be the saved one.
    return session_ && session_->Has("NOTIFY") ? Watcher::Mode::Notify : Watcher::Mode::Idle;
}

Watcher& ImapStore::watcher() {
    std::lock_guard guard(mutex_);
    // Made lazily under mutex_. The connector captures a copy of the endpoint, and each watcher
    // connection is opened by Connection::Open, apart from the session's connection.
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
        // Nothing is announced that the program could not read at once.
        watcher_->SetGate([this] { return session_->Reach(); });
        // The watcher reports each UID it announces, so that registerFromMark() can resume from it
        // later.
        watcher_->SetMarker(
            [this](const std::string& mailbox, std::uint32_t validity, std::uint32_t uid) {
                local_.SaveSeen(mailbox, {validity, uid});
            });
    }
    return *watcher_;
}

// There are two ways to be offline: Run() refused the job, or the job ran but a reconnection
// inside it failed. Callers therefore check their own result before taking Offline as failure, as
// Counts() does.
ImapStore::Ran ImapStore::run(const Session::Job& job) {
    if (!session_->Run(job))
        return Ran::Offline;
    return session_->Online() ? Ran::Done : Ran::Offline;
}

void ImapStore::offline(const char* what, const std::string& mailbox) const {
    if (mailbox.empty())
        qCInfo(lcImap) << "the server" << endpoint_.host.c_str() << "cannot be reached:" << what;
    else
        qCInfo(lcImap) << "the server" << endpoint_.host.c_str() << "cannot be reached:" << what
                       << "(" << mailbox.c_str() << ")";
}

// Example with LIST-EXTENDED, SPECIAL-USE and specialUse set: LIST (SPECIAL-USE) "" "*" RETURN
// (SPECIAL-USE). Without LIST-EXTENDED, the plain LIST "" pattern is sent, and attributes come
// only as the server writes them.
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
    // LIST-STATUS makes the server add a STATUS response for each listed mailbox; these are
    // matched by name below.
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
        // The values of LIST data are the attributes, the delimiter and the name. An entry whose
        // name is neither an atom nor a string is skipped.
        if (response.name != "LIST" || response.values.size() < 3 || !response.values[2].IsText())
            continue;
        Listed listed;
        listed.mailbox = response.values[2].text;
        for (const Value& attribute : response.values[0].items)
            if (attribute.IsText())
                listed.attributes.push_back(upperCase(attribute.text));
        std::map<std::string, std::uint32_t> status;
        // When counts are absent, hasCounts stays false. operator[] gives 0 for an item the server
        // left out.
        if (readStatus(reply.untagged, listed.mailbox, status)) {
            listed.hasCounts = true;
            listed.total = status["MESSAGES"];
            listed.unread = status["UNSEEN"];
        }
        out.push_back(std::move(listed));
    }
    return true;
}

// Sends a LIST on every call while SPECIAL-USE is offered. Returns S_FALSE without SPECIAL-USE and
// E_FAIL when offline; in both cases the known marks stay as they were.
HRESULT ImapStore::readSpecialUse() {
    if (!session_->Has("SPECIAL-USE"))
        return S_FALSE;
    std::vector<Listed> listed;
    bool ok = false;
    if (run([&](Session::Link& link) { ok = list(link, "*", true, false, listed); }) ==
            Ran::Offline ||
        !ok)
        return E_FAIL;
    std::map<int, std::string> found;
    for (const Listed& entry : listed) {
        // Marks on a mailbox that cannot be selected are ignored.
        if (std::count(entry.attributes.begin(), entry.attributes.end(), "\\NONEXISTENT") ||
            std::count(entry.attributes.begin(), entry.attributes.end(), "\\NOSELECT"))
            continue;
        // try_emplace keeps the first mailbox listed for each kind when several carry the same
        // mark.
        for (const auto& use : kSpecialUses)
            if (std::count(entry.attributes.begin(), entry.attributes.end(), use.attribute))
                found.try_emplace(use.kind, entry.mailbox);
    }
    {
        std::lock_guard guard(mutex_);
        // Replaced as a whole, so a mark the server dropped is forgotten.
        facts_.specialUse = std::move(found);
    }
    rememberFacts();
    return S_OK;
}

// What the server told, written to the local state when it differs from
// what was written before.
void ImapStore::rememberFacts() {
    // Offline, the session holds only the values it was seeded with or last learned, so there is
    // nothing new to write.
    if (!session_->Online())
        return;
    ServerFacts now;
    {
        std::lock_guard guard(mutex_);
        facts_.capabilities = session_->Capabilities();
        facts_.prefix = session_->Prefix();
        facts_.delimiter = session_->Delimiter();
        // Compared and copied under the lock, then written outside it so that file work does not
        // hold up other callers.
        if (factsKnown_ && facts_ == saved_)
            return;
        now = facts_;
        saved_ = facts_;
        factsKnown_ = true;
    }
    if (!local_.SaveFacts(now))
        qCWarning(lcImap) << "cannot record what the server told in" << local_.dir().c_str();
}

// Looks in the top-level names saved from the last successful listing. Offline, these are the best
// guess of what exists.
bool ImapStore::listedBefore(const std::string& mailbox) {
    std::lock_guard guard(mutex_);
    return std::find(facts_.topLevel.begin(), facts_.topLevel.end(), mailbox) !=
           facts_.topLevel.end();
}

// Example with the prefix "INBOX.": "INBOX.Sent" shows as "Sent", while "INBOX" alone is "Inbox".
// The prefix is kept when the name is no longer than it. A name that does not decode is shown raw.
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

// The inverse of displayOf(): "Inbox" is INBOX, and any other name gets the prefix in front of its
// encoded form. Returns false when the name does not encode.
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

// Rejected: an empty name or one longer than kFolderNameMax; CR or LF; the LIST wildcards % and *;
// the hierarchy delimiter, which a flat server (delimiter NUL) allows; INBOX in any case; and
// names that do not encode.
bool ImapStore::IsValidFolderName(const std::string& display) const {
    std::string encoded;
    char delimiter = session_ ? session_->Delimiter() : '/';
    return !display.empty() && display.size() <= kFolderNameMax &&
           display.find_first_of("\r\n%*") == std::string::npos &&
           (delimiter == '\0' || display.find(delimiter) == std::string::npos) &&
           !isInbox(display) && EncodeMailboxName(display, encoded);
}

// Checked in this order: INBOX, then the server's marks, then the names from local state.
int ImapStore::SpecialKindOf(const std::string& mailbox) {
    if (isInbox(mailbox))
        return FOLDER_INBOX;
    if (mailbox.empty())
        return -1;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [kind, name] : facts_.specialUse)
            if (name == mailbox)
                return kind;
    }
    // A kind the server marks is skipped, so its locally configured name cannot claim another
    // mailbox. Kinds below FOLDER_OUTBOX are not looked up by name here.
    for (int kind = FOLDER_OUTBOX; kind < kSpecialFolderCount; ++kind) {
        {
            std::lock_guard guard(mutex_);
            if (facts_.specialUse.count(kind))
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
    // INBOX is made canonical so it keeps one id however the server spells it. An id of 0 means
    // local state gave none, and callers treat that as failure.
    folder.mailbox = isInbox(mailbox) ? "INBOX" : mailbox;
    folder.id = local_.FolderId(folder.mailbox);
    folder.display = displayOf(folder.mailbox);
    folder.kind = SpecialKindOf(folder.mailbox);
    return folder;
}

HRESULT ImapStore::TopLevelFolders(std::vector<Folder>& folders) {
    // Binding first lets folders made while offline appear as real ones.
    resolvePending();
    return listTopLevel(folders);
}

HRESULT ImapStore::listTopLevel(std::vector<Folder>& folders) {
    readSpecialUse();
    std::vector<Listed> listed;
    bool ok = false;
    // "%" lists one level below the prefix.
    const std::string prefix = session_->Prefix();
    const bool reached = run([&](Session::Link& link) {
                             ok = list(link, prefix + "%", false, true, listed);
                         }) == Ran::Done;
    if (reached && !ok)
        return E_FAIL;
    // Offline, the saved names are used without counts. They carry no attributes, so none of them
    // is filtered out.
    if (!reached) {
        offline("the folders are those listed when it was last reached");
        std::lock_guard guard(mutex_);
        listed.clear();
        for (const std::string& mailbox : facts_.topLevel)
            listed.push_back({mailbox, {}, false, 0, 0});
    }
    folders.clear();
    // INBOX always comes first, even when it is not listed; it takes counts only when it is
    // listed.
    Folder inbox = folderOf("INBOX");
    std::vector<Folder> others;
    std::vector<std::string> topLevel;
    for (const Listed& entry : listed) {
        if (std::count(entry.attributes.begin(), entry.attributes.end(), "\\NOSELECT") ||
            std::count(entry.attributes.begin(), entry.attributes.end(), "\\NONEXISTENT"))
            continue;
        if (isInbox(entry.mailbox)) {
            inbox.total = entry.total;
            inbox.unread = entry.unread;
            continue;
        }
        // The prefix itself, when listed as a mailbox (e.g. "INBOX."), is not a folder.
        if (entry.mailbox.size() <= prefix.size())
            continue;
        Folder folder = folderOf(entry.mailbox);
        if (folder.id == 0)
            continue;
        folder.total = entry.total;
        folder.unread = entry.unread;
        topLevel.push_back(entry.mailbox);
        others.push_back(std::move(folder));
    }
    {
        // Plain folders asked for while offline have no mailbox yet and are shown with their
        // provisional flag.
        std::lock_guard guard(mutex_);
        // Saved only from a real listing, so an offline answer never replaces it.
        if (reached)
            facts_.topLevel = std::move(topLevel);
        // Folders asked to be made while the server could not be reached.
        for (const auto& [id, pending] : provisional_)
            if (pending.mailbox.empty() && pending.kind < 0)
                others.push_back({id, {}, pending.display, -1, 0, 0, true});
    }
    if (reached)
        rememberFacts();
    // Ordered by id. Provisional ids start at kProvisionalIds, so they follow any smaller id.
    std::sort(others.begin(), others.end(),
              [](const Folder& a, const Folder& b) { return a.id < b.id; });
    folders.push_back(std::move(inbox));
    folders.insert(folders.end(), others.begin(), others.end());
    return S_OK;
}

HRESULT ImapStore::FolderById(STOREFOLDERID id, Folder& folder) {
    // Ids from kProvisionalIds upward belong to provisional_. An unbound one is described from
    // what was asked; a bound one is described from its mailbox.
    if (id >= LocalState::kProvisionalIds) {
        std::string bound;
        {
            std::lock_guard guard(mutex_);
            auto found = provisional_.find(id);
            if (found == provisional_.end())
                return E_INVALIDARG;
            if (found->second.mailbox.empty()) {
                folder = {id, {}, found->second.display, found->second.kind, 0, 0, true};
                return S_OK;
            }
            bound = found->second.mailbox;
        }
        // folderOf() takes mutex_ itself through SpecialKindOf(), so it runs only after the guard
        // has ended.
        folder = folderOf(bound);
        return folder.id ? S_OK : E_FAIL;
    }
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
    // The server's marks are read first, so a mark added since the last call is used.
    readSpecialUse();
    bool known = false;
    {
        std::string marked;
        {
            std::lock_guard guard(mutex_);
            if (auto found = facts_.specialUse.find(kind); found != facts_.specialUse.end())
                marked = found->second;
            known = factsKnown_;
        }
        // A server mark wins over the local name.
        if (!marked.empty()) {
            folder = folderOf(marked);
            tell(SpecialSource::SpecialUse);
            return folder.id ? S_OK : E_FAIL;
        }
    }
    std::string display = local_.SpecialName(kind);
    // With no saved facts and no server, nothing tells which mailbox is meant. A provisional
    // folder is made only when creation was asked for.
    if (!known && !Online()) {
        // Never reached: which folder the server marks is not known yet.
        tell(SpecialSource::Missing);
        if (!create)
            return S_FALSE;
        offline("the special folder is named when it answers");
        folder = provisional(kind, display.empty() ? "Special" : display);
        return S_OK;
    }
    std::string mailbox;
    // A kind with no local name and no server mark cannot be found.
    if (display.empty() || !mailboxOf(display, mailbox)) {
        tell(SpecialSource::Missing);
        return E_FAIL;
    }
    std::vector<Listed> listed;
    bool ok = false;
    bool exists = false;
    const bool reached = run([&](Session::Link& link) {
                             ok = list(link, mailbox, false, false, listed);
                         }) == Ran::Done;
    // Online, the LIST must name exactly this mailbox and the mailbox must be selectable. Offline,
    // the last saved top-level names decide.
    if (reached)
        exists = ok && std::any_of(listed.begin(), listed.end(), [&](const Listed& e) {
                     return e.mailbox == mailbox &&
                            !std::count(e.attributes.begin(), e.attributes.end(), "\\NOSELECT") &&
                            !std::count(e.attributes.begin(), e.attributes.end(), "\\NONEXISTENT");
                 });
    else
        exists = listedBefore(mailbox);
    if (exists) {
        folder = folderOf(mailbox);
        tell(SpecialSource::File);
        return folder.id ? S_OK : E_FAIL;
    }
    // When not found, folder still carries mailbox, display and kind (with id 0), so a caller that
    // did not ask to create sees what would be made.
    folder = Folder{};
    folder.mailbox = mailbox;
    folder.display = display;
    folder.kind = kind;
    if (!create) {
        tell(SpecialSource::Missing);
        return S_FALSE;
    }
    tell(SpecialSource::File);
    if (!reached) {
        offline("the special folder is made when it answers", mailbox);
        folder = provisional(kind, display);
        return S_OK;
    }
    return CreateFolder(display, folder);
}

HRESULT ImapStore::CreateFolder(const std::string& display, Folder& folder) {
    std::string mailbox;
    if (!IsValidFolderName(display) || !mailboxOf(display, mailbox))
        return E_INVALIDARG;
    HRESULT result = E_FAIL;
    const Ran ran = run([&](Session::Link& link) {
        // CREATE is never repeated: if the first one reached the server, a second would be refused
        // because the mailbox already exists.
        Reply reply = link.Command(Command("CREATE").String(mailbox), false);
        if (!reply.Ok()) {
            // ALREADYEXISTS and a broken line are not logged.
            if (reply.code != "ALREADYEXISTS" && !reply.Broken())
                qCWarning(lcImap) << "cannot make the folder" << display.c_str() << ":"
                                  << reply.Describe().c_str();
            return;
        }
        // So that mail clients that show subscribed folders show it.
        link.Command(Command("SUBSCRIBE").String(mailbox), true);
        // The SUBSCRIBE outcome does not change the result.
        result = S_OK;
    });
    // Offline with no success: if the saved names already hold the folder, creation is refused as
    // it would be online; otherwise a provisional folder stands in.
    if (ran == Ran::Offline && Failed(result)) {
        if (listedBefore(mailbox))
            return E_FAIL; // there already, as far as is known
        offline("the folder is made when it answers", display);
        folder = provisional(-1, display);
        return S_OK;
    }
    if (Failed(result))
        return result;
    folder = folderOf(mailbox);
    return folder.id ? S_OK : E_FAIL;
}

// Asking twice gives the same id: an unbound entry is reused, matched by kind for special folders
// and by display for plain ones.
ImapStore::Folder ImapStore::provisional(int kind, const std::string& display) {
    std::lock_guard guard(mutex_);
    for (const auto& [id, pending] : provisional_)
        if (pending.mailbox.empty() &&
            (kind >= 0 ? pending.kind == kind : pending.kind < 0 && pending.display == display))
            return {id, {}, pending.display, kind, 0, 0, true};
    // A new id; its entry starts with no mailbox and no registrations.
    const STOREFOLDERID id = nextProvisional_++;
    provisional_[id] = Provisional{kind, display, {}, {}};
    return {id, {}, display, kind, 0, 0, true};
}

bool ImapStore::Bind(STOREFOLDERID id, Folder& folder) {
    {
        std::lock_guard guard(mutex_);
        auto found = provisional_.find(id);
        if (found == provisional_.end())
            return false;
    }
    // Binding is tried only while online. Offline, or when binding fails, the id stays provisional
    // and false is returned.
    if (Online())
        resolve(id);
    Folder now;
    if (Failed(FolderById(id, now)) || now.provisional)
        return false;
    folder = std::move(now);
    return true;
}

// Matches by display among the listed top-level folders, so a folder that is already there, made
// by an earlier attempt or by another client, is used instead of a new CREATE.
HRESULT ImapStore::findOrCreate(const std::string& display, Folder& folder) {
    std::vector<Folder> folders;
    if (Failed(listTopLevel(folders)))
        return E_FAIL;
    for (const Folder& listed : folders)
        if (!listed.provisional && listed.display == display) {
            folder = listed;
            return S_OK;
        }
    return CreateFolder(display, folder);
}

// Binds a provisional folder to its mailbox (made when missing) and starts
// the notifications registered on it meanwhile.
bool ImapStore::resolve(STOREFOLDERID id) {
    // Serialized so that the keeper and a caller cannot bind the same id at once and both try to
    // make its mailbox. A missing id returns false; an id already bound returns true.
    std::lock_guard serial(resolveMutex_);
    Provisional wanted;
    {
        std::lock_guard guard(mutex_);
        auto found = provisional_.find(id);
        if (found == provisional_.end() || !found->second.mailbox.empty())
            return found != provisional_.end();
        wanted = found->second;
    }
    Folder folder;
    HRESULT result = wanted.kind >= 0 ? SpecialFolder(wanted.kind, true, folder)
                                      : findOrCreate(wanted.display, folder);
    // A result that is still provisional means the server was not reached; the entry waits for the
    // next try.
    if (result != S_OK || folder.provisional || folder.mailbox.empty())
        return false;
    std::vector<std::pair<const void*, STOREHWND>> registrations;
    {
        std::lock_guard guard(mutex_);
        Provisional& pending = provisional_[id];
        pending.mailbox = folder.mailbox;
        // The registrations are moved out under the lock and replayed outside it, since
        // registerFromMark() calls watcher(), which takes mutex_.
        registrations = std::move(pending.registrations);
        pending.registrations.clear();
    }
    qCInfo(lcImap) << "the folder" << wanted.display.c_str() << "is" << folder.mailbox.c_str()
                   << "on the server";
    // Registered from the saved mark, as a registration made without the server would be, rather
    // than from the mailbox's UIDNEXT.
    for (const auto& [owner, window] : registrations)
        registerFromMark(owner, folder.mailbox, window);
    return true;
}

void ImapStore::resolvePending() {
    if (!Online())
        return;
    // Ids are copied under the lock and resolved without it, because resolve() takes mutex_ itself
    // and runs jobs.
    std::vector<STOREFOLDERID> ids;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [id, pending] : provisional_)
            if (pending.mailbox.empty())
                ids.push_back(id);
    }
    for (STOREFOLDERID id : ids)
        resolve(id);
}

HRESULT ImapStore::Counts(const std::string& mailbox, std::uint32_t& total, std::uint32_t& unread) {
    HRESULT result = E_FAIL;
    // An empty name short-circuits into the offline branch with result still E_FAIL, so it is
    // reported as an empty folder. The same branch returns a result the job had already got before
    // the session went offline.
    if (mailbox.empty() ||
        run([&](Session::Link& link) {
            Reply reply =
                link.Command(Command("STATUS").String(mailbox).Atom("(MESSAGES UNSEEN)"), true);
            std::map<std::string, std::uint32_t> values;
            if (reply.Ok() && readStatus(reply.untagged, mailbox, values)) {
                total = values["MESSAGES"];
                unread = values["UNSEEN"];
                result = S_OK;
            }
        }) == Ran::Offline) {
        if (Succeeded(result))
            return result;
        offline("the folder is taken as empty", mailbox);
        total = unread = 0;
        return S_OK;
    }
    // Reached but refused, or no STATUS response for the name: E_FAIL.
    return result;
}

// Selects the mailbox and turns the store's id into a UID under the current UIDVALIDITY. Returns
// E_FAIL when the mailbox cannot be selected, S_FALSE when the id belongs to an older UIDVALIDITY,
// and S_OK with uid and selection filled in.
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

// The original is known by its Message-ID and by its arrival time with size; a copy in to must
// match both. Returns false when any step fails, which the caller takes as failure. Returns true
// with copied false when no copy was found.
bool ImapStore::copiedBefore(Session::Link& link, const std::string& from,
                             const Selection& selection, std::uint32_t uid, const std::string& to,
                             bool& copied) {
    copied = false;
    // BODY.PEEK leaves \Seen alone. The server answers it under the item name BODY[HEADER].
    Reply original = link.Command(Command("UID")
                                      .Atom("FETCH")
                                      .Atom(std::to_string(uid))
                                      .Atom("(UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"),
                                  true);
    if (!original.Ok())
        return false;
    std::string messageId, mark;
    for (const Response& response : original.untagged) {
        auto items = fetchItems(response);
        std::uint32_t found = 0;
        if (response.name != "FETCH" || !items.count("UID") || !items["UID"]->AsNumber(found) ||
            found != uid)
            continue;
        if (auto header = items.find("BODY[HEADER]"); header != items.end())
            messageId = headerField(header->second->text, "Message-ID");
        mark = arrivalAndSize(items);
    }
    if (messageId.empty() || mark.empty())
        return true; // nothing to know a copy by: moved again
    Selection target;
    if (!link.Select(to, target))
        return false;
    // SEARCH HEADER matches substrings, so the candidates are confirmed by their arrival time and
    // size.
    Reply search = link.Command(
        Command("UID").Atom("SEARCH").Atom("HEADER").String("Message-ID").String(messageId), true);
    if (!search.Ok())
        return false;
    std::vector<std::uint32_t> candidates;
    for (const Response& response : search.untagged)
        if (response.name == "SEARCH")
            for (const Value& value : response.values)
                if (std::uint32_t candidate = 0; value.AsNumber(candidate))
                    candidates.push_back(candidate);
    if (!candidates.empty()) {
        Reply marks = link.Command(Command("UID")
                                       .Atom("FETCH")
                                       .Atom(sequenceSet(candidates))
                                       .Atom("(UID INTERNALDATE RFC822.SIZE)"),
                                   true);
        if (!marks.Ok())
            return false;
        for (const Response& response : marks.untagged)
            if (response.name == "FETCH" && arrivalAndSize(fetchItems(response)) == mark)
                copied = true;
    }
    // The source is selected again for the caller's next command on uid. Its UIDVALIDITY must be
    // unchanged for uid to still name the same message.
    Selection again;
    return link.Select(from, again) && again.validity == selection.validity;
}

bool ImapStore::removeMessage(Session::Link& link, const std::string& mailbox, std::uint32_t uid) {
    const std::string set = std::to_string(uid);
    // .SILENT spares the untagged FETCH that would report the new flags.
    Reply stored = link.Command(
        Command("UID").Atom("STORE").Atom(set).Atom("+FLAGS.SILENT").Atom("(\\Deleted)"), true);
    if (!stored.Ok()) {
        qCWarning(lcImap) << "cannot mark a message deleted in" << mailbox.c_str() << ":"
                          << stored.Describe().c_str();
        return false;
    }
    // UID EXPUNGE removes only this message. A plain EXPUNGE would also remove every other message
    // marked deleted in the mailbox, so it is not sent. Its reply is not checked.
    if (link.connection().Has("UIDPLUS"))
        link.Command(Command("UID").Atom("EXPUNGE").Atom(set), true);
    else
        qCInfo(lcImap) << "no UIDPLUS: the message stays marked deleted in" << mailbox.c_str()
                       << "for the mail client to expunge";
    return true;
}

// True only when the id maps to a UID and a FETCH finds that UID in the selected mailbox.
bool ImapStore::resolvePresent(Session::Link& link, const std::string& mailbox, MESSAGEID id,
                               std::uint32_t& uid, Selection& selection) {
    bool there = false;
    return resolve(link, mailbox, id, uid, selection) == S_OK &&
           Succeeded(present(link, uid, there)) && there;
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
    // Each UID found is erased from uids, so the second attempt asks only for those still missing,
    // and it is skipped when none are. Example: 4, 5 and 6 are asked and the first FETCH returns 4
    // and 6; after a NOOP, only "5" is asked.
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
            // Responses for UIDs that were not asked for are ignored.
            if (!items.count("UID") || !items["UID"]->AsNumber(uid) ||
                std::find(uids.begin(), uids.end(), uid) == uids.end())
                continue;
            if (texts) {
                auto body = items.find("BODY[]");
                if (body == items.end())
                    continue;
                // A NIL body is stored as empty text.
                found[uid] =
                    body->second->kind == Value::Kind::Nil ? std::string() : body->second->text;
            } else {
                // Without texts, an empty entry only records that the UID is there.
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
    messages.clear();
    // An empty name and the offline case are handled as in Counts(): the folder is reported as
    // empty.
    if (mailbox.empty() ||
        run([&](Session::Link& link) {
            Selection selection;
            if (!link.Select(mailbox, selection))
                return;
            messages.clear();
            // 1:* asks for every message of the selected mailbox, with its size.
            Reply reply = link.Command(
                Command("UID").Atom("FETCH").Atom("1:*").Atom("(UID RFC822.SIZE)"), true);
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
                // Each UID becomes the store's id under the current UIDVALIDITY. An id of 0 means
                // none was given, and the message is left out.
                MESSAGEID id = local_.IdOf(mailbox, selection.validity, uid);
                if (id != 0)
                    messages.push_back({id, size});
            }
            // Sorted by id with duplicate ids removed, whatever order the server answered in.
            std::sort(messages.begin(), messages.end(),
                      [](const Message& a, const Message& b) { return a.id < b.id; });
            messages.erase(
                std::unique(messages.begin(), messages.end(),
                            [](const Message& a, const Message& b) { return a.id == b.id; }),
                messages.end());
            result = S_OK;
        }) == Ran::Offline) {
        if (Succeeded(result))
            return result;
        offline("the folder is taken as empty", mailbox);
        messages.clear();
        return S_OK;
    }
    return result;
}

HRESULT ImapStore::Texts(const std::string& mailbox, const std::vector<MESSAGEID>& ids,
                         std::map<MESSAGEID, std::string>& texts) {
    HRESULT result = E_FAIL;
    if (mailbox.empty() || run([&](Session::Link& link) {
                               Selection selection;
                               if (!link.Select(mailbox, selection))
                                   return;
                               // byUid drops ids from an older UIDVALIDITY and keeps the UIDs in
                               // order. result becomes S_OK before fetching, so ids that name no
                               // message simply have no entry in texts.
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
                               // Each text goes back under the id it was asked for.
                               for (auto& [uid, text] : found)
                                   texts[byUid[uid]] = std::move(text);
                           }) == Ran::Offline) {
        if (Succeeded(result))
            return result;
        offline("no message is read", mailbox);
        return S_OK; // none of them there, as far as anyone can tell
    }
    return result;
}

// S_FALSE when the message was not found, which includes the offline case.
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
    if (mailbox.empty() ||
        run([&](Session::Link& link) {
            // APPEND is never repeated, so the line is checked first; a line that broke while idle
            // is remade before the APPEND rather than during it.
            if (!link.Fresh())
                return;
            // Never repeated: a message that may have arrived must not arrive twice.
            Reply reply = link.Command(Command("APPEND").String(mailbox).Literal(text), false);
            if (!reply.Ok()) {
                qCWarning(lcImap) << "the server did not take the message:"
                                  << reply.Describe().c_str();
                return;
            }
            std::uint32_t validity = 0, uid = 0;
            // APPENDUID carries the mailbox's UIDVALIDITY and the new UID.
            if (reply.code == "APPENDUID" && reply.codeArgs.size() >= 2 &&
                reply.codeArgs[0].AsNumber(validity) && reply.codeArgs[1].AsNumber(uid)) {
                id = local_.IdOf(mailbox, validity, uid);
                result = id ? S_OK : E_FAIL;
                return;
            }
            // No UIDPLUS: the newest message of the mailbox is taken for it.
            link.Unselect();
            // The selection was forgotten just before, so this sends a real SELECT and the server
            // reports the mailbox as it is after the append, not from the cache.
            Selection selection;
            if (!link.Select(mailbox, selection))
                return;
            // UID SEARCH UID * matches the highest UID in the mailbox; the last number read is
            // taken.
            Reply newest = link.Command(Command("UID").Atom("SEARCH").Atom("UID").Atom("*"), true);
            for (const Response& response : newest.untagged)
                if (response.name == "SEARCH" && !response.values.empty() &&
                    response.values[0].AsNumber(uid))
                    id = local_.IdOf(mailbox, selection.validity, uid);
            qCInfo(lcImap) << "the server names no new UID (no UIDPLUS): the newest message of"
                           << mailbox.c_str() << "is taken for the one stored";
            result = id ? S_OK : E_FAIL;
        }) == Ran::Offline) {
        // result stays E_FAIL and nothing is stored. An empty mailbox name also ends here and is
        // logged the same way.
        if (Failed(result))
            offline("the message is not stored", mailbox);
    }
    return result;
}

HRESULT ImapStore::Delete(const std::string& mailbox, MESSAGEID id) {
    HRESULT result = E_FAIL;
    if (mailbox.empty() || run([&](Session::Link& link) {
                               std::uint32_t uid = 0;
                               Selection selection;
                               // Nothing is removed unless the id maps to a UID that is still
                               // present; online, a message already gone gives E_FAIL.
                               if (!resolvePresent(link, mailbox, id, uid, selection))
                                   return;
                               if (removeMessage(link, mailbox, uid))
                                   result = S_OK;
                           }) == Ran::Offline) {
        // Offline: S_FALSE, unless the job had succeeded before the session went offline.
        if (Succeeded(result))
            return result;
        offline("the message is not deleted", mailbox);
        return S_FALSE;
    }
    return result;
}

HRESULT ImapStore::Move(const std::string& from, const std::string& to, MESSAGEID id) {
    HRESULT result = E_FAIL;
    if (from.empty() || to.empty() ||
        run([&](Session::Link& link) {
            std::uint32_t uid = 0;
            Selection selection;
            if (!resolvePresent(link, from, id, uid, selection))
                return;
            // Same mailbox: nothing to do once the message is known to be there.
            if (from == to) {
                result = S_OK;
                return;
            }
            const std::string set = std::to_string(uid);
            if (link.connection().Has("MOVE")) {
                Command move = Command("UID").Atom("MOVE").Atom(set).String(to);
                // MOVE is not repeated automatically; after a broken line, the mailboxes are first
                // examined to learn what happened.
                Reply reply = link.Command(move, false);
                if (reply.Broken()) {
                    // Whether the server moved it before the line broke: if the
                    // message has left, it has.
                    Selection again;
                    bool there = false;
                    // A changed UIDVALIDITY means uid can no longer be relied on in from, so the
                    // move is given up.
                    if (!link.Select(from, again) || again.validity != selection.validity ||
                        Failed(present(link, uid, there)))
                        return;
                    if (!there) {
                        qCInfo(lcImap) << "the connection broke during a move; the message had left"
                                       << from.c_str() << "- taken as moved";
                        result = S_OK;
                        return;
                    }
                    // A server that moves by copying and then removing may
                    // have been cut off between the two.
                    bool copied = false;
                    if (!copiedBefore(link, from, selection, uid, to, copied))
                        return;
                    if (copied) {
                        qCInfo(lcImap) << "the connection broke during a move; the copy in"
                                       << to.c_str() << "was made - the original is removed";
                        if (removeMessage(link, from, uid))
                            result = S_OK;
                        return;
                    }
                    // Neither moved nor copied: MOVE is sent once more, still without repeat, and
                    // its outcome is final.
                    reply = link.Command(move, false);
                }
                if (reply.Ok())
                    result = S_OK;
                else
                    qCWarning(lcImap) << "cannot move a message to" << to.c_str() << ":"
                                      << reply.Describe().c_str();
                return;
            }
            // Without MOVE: COPY, then the original is deleted and expunged. COPY is not repeated,
            // so a copy is not made twice.
            Reply copied = link.Command(Command("UID").Atom("COPY").Atom(set).String(to), false);
            if (!copied.Ok()) {
                qCWarning(lcImap) << "cannot copy a message to" << to.c_str() << ":"
                                  << copied.Describe().c_str();
                return;
            }
            // The result is S_OK once the copy exists, even when removing the original fails.
            removeMessage(link, from, uid);
            result = S_OK;
        }) == Ran::Offline) {
        if (Succeeded(result))
            return result;
        offline("the message is not moved", from);
        return S_FALSE;
    }
    return result;
}

HRESULT ImapStore::Copy(const std::string& from, const std::string& to, MESSAGEID id) {
    HRESULT result = E_FAIL;
    if (from.empty() || to.empty() ||
        run([&](Session::Link& link) {
            std::uint32_t uid = 0;
            Selection selection;
            if (!resolvePresent(link, from, id, uid, selection))
                return;
            // Not repeated, so a second copy cannot follow a line that broke after the first one
            // was made.
            Reply copied = link.Command(
                Command("UID").Atom("COPY").Atom(std::to_string(uid)).String(to), false);
            result = copied.Ok() ? S_OK : E_FAIL;
        }) == Ran::Offline) {
        if (Succeeded(result))
            return result;
        offline("the message is not copied", from);
        return S_FALSE;
    }
    return result;
}

HRESULT ImapStore::Register(const void* owner, const Folder& folder, STOREHWND window) {
    std::string mailbox = folder.mailbox;
    if (folder.id >= LocalState::kProvisionalIds) {
        std::lock_guard guard(mutex_);
        auto found = provisional_.find(folder.id);
        if (found == provisional_.end())
            return E_INVALIDARG;
        // Unbound: the pair is kept once, however often it is registered, and resolve() replays
        // it.
        if (found->second.mailbox.empty()) {
            auto& registrations = found->second.registrations;
            if (std::find(registrations.begin(), registrations.end(), std::pair{owner, window}) ==
                registrations.end())
                registrations.emplace_back(owner, window);
            return S_OK; // watched once the server names the folder
        }
        mailbox = found->second.mailbox;
    }
    // A bound provisional folder uses its mailbox; an ordinary folder with an empty mailbox is
    // refused.
    return mailbox.empty() ? E_INVALIDARG : registerMailbox(owner, mailbox, window);
}

HRESULT ImapStore::registerMailbox(const void* owner, const std::string& mailbox,
                                   STOREHWND window) {
    std::uint32_t validity = 0, uidNext = 0;
    bool ok = false;
    const Ran ran = run([&](Session::Link& link) {
        Reply reply =
            link.Command(Command("STATUS").String(mailbox).Atom("(UIDNEXT UIDVALIDITY)"), true);
        std::map<std::string, std::uint32_t> values;
        if (reply.Ok() && readStatus(reply.untagged, mailbox, values)) {
            validity = values["UIDVALIDITY"];
            uidNext = values["UIDNEXT"];
            // A UIDVALIDITY of 0 is taken as no answer.
            ok = validity != 0;
        }
    });
    if (ran == Ran::Offline && !ok) {
        offline("notifications start from what was announced before", mailbox);
        return registerFromMark(owner, mailbox, window);
    }
    if (!ok)
        return E_FAIL;
    local_.IdOf(mailbox, validity, 0); // the epoch of what is announced
    // The watch starts at UIDNEXT − 1, the highest UID that can already exist, so only later
    // arrivals are announced. Example: UIDNEXT 42 starts the watch at 41; UIDNEXT 0 (unknown)
    // starts it at 0.
    return watcher().Add(owner, mailbox, window, validity, uidNext > 0 ? uidNext - 1 : 0) ? S_OK
                                                                                          : E_FAIL;
}

// Registers from the highest UID announced before (nothing recorded: the
// first look decides), for a registration made without the server.
HRESULT ImapStore::registerFromMark(const void* owner, const std::string& mailbox,
                                    STOREHWND window) {
    // The mark is loaded under the watcher's name for the mailbox (INBOX in upper case), which is
    // the name the marker saved it under. A validity of 0 means nothing was recorded and is passed
    // on as it is.
    SeenMark mark = local_.LoadSeen(canonicalMailbox(mailbox));
    if (mark.validity != 0)
        local_.IdOf(mailbox, mark.validity, 0);
    return watcher().Add(owner, mailbox, window, mark.validity, mark.uid) ? S_OK : E_FAIL;
}

HRESULT ImapStore::Unregister(const void* owner, const Folder& folder, STOREHWND window) {
    std::string mailbox = folder.mailbox;
    if (folder.id >= LocalState::kProvisionalIds) {
        std::lock_guard guard(mutex_);
        auto found = provisional_.find(folder.id);
        if (found == provisional_.end())
            return E_INVALIDARG;
        if (found->second.mailbox.empty()) {
            auto& registrations = found->second.registrations;
            auto entry =
                std::find(registrations.begin(), registrations.end(), std::pair{owner, window});
            // A pair that was never registered gives E_FAIL.
            if (entry == registrations.end())
                return E_FAIL;
            registrations.erase(entry);
            return S_OK;
        }
        mailbox = found->second.mailbox;
    }
    // The watcher pointer is read under mutex_ and used outside it. Without a watcher nothing was
    // registered, so the result is E_FAIL.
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
        // The owner's pending registrations on every provisional folder are dropped as well as
        // those in the watcher.
        for (auto& [id, pending] : provisional_)
            std::erase_if(pending.registrations,
                          [owner](const auto& entry) { return entry.first == owner; });
        watcher = watcher_.get();
    }
    if (watcher)
        watcher->RemoveOwner(owner);
}

// The store's own thread: connects in the background while the session is
// offline, binds provisional folders and looks at every watched folder once
// the server answers, and checks the watched folders every checkInterval.
void ImapStore::keep() {
    const auto firstPause = options_.watcher.firstPause;
    auto pause = firstPause;
    auto nextAttempt = Clock::now();
    auto nextCheck = Clock::now() + options_.checkInterval;
    bool wasOnline = session_->Online();
    bool failing = false;
    for (;;) {
        {
            std::unique_lock lock(keeperMutex_);
            // Online, it sleeps until the next check; offline, it also wakes for the next
            // connection attempt. A nudge from the session's listener, or a stop, wakes it early.
            const auto until = session_->Online() ? nextCheck : std::min(nextCheck, nextAttempt);
            keeperWake_.wait_until(lock, until, [&] { return keeperStop_ || keeperNudged_; });
            if (keeperStop_)
                return;
            keeperNudged_ = false;
        }
        // Example with firstPause 1 s and maxPause 30 s: failed attempts are followed by waits of
        // 1, 2, 4, 8, 16, 30, 30 s. Only the first failure of a run is logged.
        if (!session_->Online() && Clock::now() >= nextAttempt) {
            std::string error;
            if (!session_->Reach(&error)) {
                if (!failing)
                    qCInfo(lcImap) << "cannot reach" << endpoint_.host.c_str()
                                   << "yet:" << error.c_str() << "- trying again in the background";
                failing = true;
                nextAttempt = Clock::now() + pause;
                pause = std::min(pause * 2, options_.watcher.maxPause);
            }
        }
        const bool online = session_->Online();
        if (online) {
            failing = false;
            pause = firstPause;
            // reached() runs once for each change to online, before the periodic check.
            if (!wasOnline)
                reached();
            if (Clock::now() >= nextCheck) {
                resolvePending();
                checkWatched();
                nextCheck = Clock::now() + options_.checkInterval;
            }
        } else if (wasOnline) {
            // A session that just went offline gets its first background attempt after pause,
            // which is firstPause because it was reset while online.
            nextAttempt = Clock::now() + pause; // went offline: try again soon
        }
        wasOnline = online;
        {
            // Checked again so that a stop requested during a long check ends the thread without
            // another wait.
            std::lock_guard guard(keeperMutex_);
            if (keeperStop_)
                return;
        }
    }
}

void ImapStore::nudgeKeeper() {
    {
        std::lock_guard guard(keeperMutex_);
        keeperNudged_ = true;
    }
    keeperWake_.notify_all();
}

// The server answers again (or for the first time since the store opened).
void ImapStore::reached() {
    // Runs on the keeper thread after each return to online.
    readSpecialUse();
    rememberFacts();
    resolvePending();
    Watcher* watcher = nullptr;
    {
        std::lock_guard guard(mutex_);
        watcher = watcher_.get();
    }
    if (watcher)
        watcher->LookAgain(); // a watcher waiting to connect again tries at once
}

void ImapStore::checkWatched() {
    Watcher* watcher = nullptr;
    {
        std::lock_guard guard(mutex_);
        watcher = watcher_.get();
    }
    if (!watcher)
        return;
    // One job per mailbox, so other store calls can run between them.
    for (const Watcher::Watched& watched : watcher->Mailboxes()) {
        bool answered = false, exists = false;
        std::uint32_t validity = 0, uidNext = 0;
        const Ran ran = run([&](Session::Link& link) {
            Reply reply = link.Command(
                Command("STATUS").String(watched.mailbox).Atom("(UIDVALIDITY UIDNEXT)"), true);
            // A broken line ends the round; the remaining mailboxes are checked next time.
            if (reply.Broken())
                return;
            answered = true;
            std::map<std::string, std::uint32_t> values;
            // exists is false when the server refuses STATUS, e.g. for a deleted mailbox;
            // operator[] then leaves validity and uidNext at 0.
            exists = reply.Ok() && readStatus(reply.untagged, watched.mailbox, values);
            validity = values["UIDVALIDITY"];
            uidNext = values["UIDNEXT"];
        });
        // Offline ends the whole round.
        if (ran == Ran::Offline || !answered)
            return;
        watcher->Checked(watched.mailbox, exists, validity, uidNext);
    }
}

} // namespace platform::imap
