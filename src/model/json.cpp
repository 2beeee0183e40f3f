/*
 * Decodes JSON text into the model's record types and encodes those records back to JSON text.
 * Decoding starts at decodeDocument, which parses with a simdjson parser kept per thread and then
 * walks the tree through SimdNode. When simdjson rejects a number, the bytes are parsed again by
 * parseJson, whose depth is bounded, and walked through NlohmannNode, so the same decodeNode
 * templates and the same Members, required and optional rules apply to either tree. A failure
 * throws DecodeError, and each enclosing key or array index is added to its path as the exception
 * unwinds. Encoding builds ordered_json trees with toJson and writes them with dumpJson, except
 * for AI chat data, which encodeJson writes straight into a QByteArray.
 */
#include "model/json.h"

#include <QVarLengthArray>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

namespace quarn {

using nlohmann::json;
using nlohmann::ordered_json;

// The path starts empty and is filled from the innermost step outwards by prependKey and
// prependIndex while the error travels up through the decoders.
DecodeError::DecodeError(QString reason)
    : m_reason(std::move(reason))
{ }

// With an empty path only the reason is shown. Otherwise the result reads like
// "conversations[2].id: missing required key".
QString DecodeError::description() const
{
    if (m_path.isEmpty())
        return m_reason;
    return m_path + QStringLiteral(": ") + m_reason;
}

// Keys are joined with a dot, but no dot goes before an index. For example, "[2]" with the key
// "messages" prepended becomes "messages[2]", and then "detail" turns it into
// "detail.messages[2]". When the path is still empty, the bare key is used.
void DecodeError::prependKey(std::string_view key)
{
    const QString k = QString::fromUtf8(key.data(), qsizetype(key.size()));
    if (m_path.isEmpty() || m_path.startsWith(u'['))
        m_path.prepend(k);
    else
        m_path.prepend(k + u'.');
}

// An index step goes in front of whatever is already there. Onto "id" it gives "[0].id" with a
// separating dot. Onto "[3]" it gives "[0][3]", and onto an empty path it gives just "[0]".
void DecodeError::prependIndex(qsizetype index)
{
    const QString step = u'[' + QString::number(index) + u']';
    m_path.prepend(m_path.isEmpty() || m_path.startsWith(u'[') ? step : step + u'.');
}

namespace {

// This is the one message for too deep nesting, shared by the nlohmann depth guard and the
// simdjson DEPTH_ERROR case, so both parsers report depth failures the same way.
QString tooDeep()
{
    return QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth);
}

// The DOM builder of nlohmann::json::parse with a bound on nesting. The base
// class is a documented extension point (sax_parse takes any SAX handler).
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json>
{
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // The second base argument turns on exceptions in the DOM builder, so syntax errors reach
    // parseJson as json::exception.
    explicit BoundedDomParser(json &result)
        : Base(result, true)
    { }

    // Depth is counted before the base builder opens the container. With a limit of L, the
    // (L+1)-th nested open bracket throws before anything more is built.
    bool start_object(std::size_t n)
    {
        enter();
        return Base::start_object(n);
    }
    // Each closing bracket undoes the increment made by the matching start call, so m_depth always
    // equals the number of containers that are currently open.
    bool end_object()
    {
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t n)
    {
        enter();
        return Base::start_array(n);
    }
    bool end_array()
    {
        --m_depth;
        return Base::end_array();
    }

private:
    // This throws in the middle of the parse, which stops sax_parse at the first container beyond
    // kMaxJsonDepth instead of building the rest of the tree.
    void enter()
    {
        if (++m_depth > kMaxJsonDepth)
            throw DecodeError(tooDeep());
    }

    // Holds the number of objects and arrays currently open along the path from the root to the
    // token being read.
    std::size_t m_depth = 0;
};

// The typed decoders read either parser's tree through one small interface,
// so that both apply the same rules: simdjson's DOM for speed, and
// nlohmann::json for the few documents simdjson refuses where the strict
// rules need a finer answer (integers beyond 64 bits are a wrong type at a
// path there, not a malformed document).
enum class Kind { null, object, array, string, boolean, integer, unsignedInteger, floating, other };

// Integers stored as signed and as unsigned both show up as "integer" in messages, because the
// split is a detail of the parser and not a type a document author chooses.
const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::null:
        return "null";
    case Kind::object:
        return "object";
    case Kind::array:
        return "array";
    case Kind::string:
        return "string";
    case Kind::boolean:
        return "boolean";
    case Kind::integer:
    case Kind::unsignedInteger:
        return "integer";
    case Kind::floating:
        return "float";
    case Kind::other:
        break;
    }
    return "invalid value";
}

// Gives a decoder read-only access to one value of an nlohmann::json tree. It holds only a
// pointer, so the tree must outlive every node and every string_view taken from it.
class NlohmannNode
{
public:
    NlohmannNode() = default;
    explicit NlohmannNode(const json &j)
        : m_json(&j)
    { }

    // Binary and discarded values cannot come from JSON text. They map to Kind::other, which every
    // decoder reports as the wrong type.
    [[nodiscard]] Kind kind() const
    {
        switch (m_json->type()) {
        case json::value_t::null:
            return Kind::null;
        case json::value_t::object:
            return Kind::object;
        case json::value_t::array:
            return Kind::array;
        case json::value_t::string:
            return Kind::string;
        case json::value_t::boolean:
            return Kind::boolean;
        case json::value_t::number_integer:
            return Kind::integer;
        case json::value_t::number_unsigned:
            return Kind::unsignedInteger;
        case json::value_t::number_float:
            return Kind::floating;
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
        }
        return Kind::other;
    }
    // Like SimdNode, these accessors assume the caller has already checked kind(). For example,
    // string() is only called after Kind::string has been seen.
    [[nodiscard]] std::string_view string() const { return m_json->get_ref<const std::string &>(); }
    [[nodiscard]] std::int64_t int64() const { return m_json->get<std::int64_t>(); }
    [[nodiscard]] std::uint64_t uint64() const { return m_json->get<std::uint64_t>(); }
    [[nodiscard]] bool boolean() const { return m_json->get<bool>(); }
    [[nodiscard]] std::size_t size() const { return m_json->size(); }
    // Keys are passed as views into the tree's own key strings. Members stores these views, so the
    // tree must stay alive while decoding runs.
    template<typename F> void forEachMember(F &&f) const
    {
        for (auto it = m_json->begin(); it != m_json->end(); ++it)
            f(std::string_view(it.key()), NlohmannNode(*it));
    }
    template<typename F> void forEachElement(F &&f) const
    {
        for (const json &element : *m_json)
            f(NlohmannNode(element));
    }

private:
    const json *m_json = nullptr;
};

// Gives a decoder read-only access to one simdjson DOM element. Elements and the string_views they
// return point into the parser's buffers, so the parser must not parse again or be destroyed while
// decoding goes on.
class SimdNode
{
public:
    SimdNode() = default;
    explicit SimdNode(simdjson::dom::element e)
        : m_element(e)
    { }

    // simdjson element types that are not listed here fall through to Kind::other, which decoders
    // report as "invalid value".
    [[nodiscard]] Kind kind() const
    {
        using T = simdjson::dom::element_type;
        switch (m_element.type()) {
        case T::NULL_VALUE:
            return Kind::null;
        case T::OBJECT:
            return Kind::object;
        case T::ARRAY:
            return Kind::array;
        case T::STRING:
            return Kind::string;
        case T::BOOL:
            return Kind::boolean;
        case T::INT64:
            return Kind::integer;
        case T::UINT64:
            return Kind::unsignedInteger;
        case T::DOUBLE:
            return Kind::floating;
        }
        return Kind::other;
    }
    // Callers have checked kind() first, so the accessors cannot fail.
    [[nodiscard]] std::string_view string() const { return get<std::string_view>(); }
    [[nodiscard]] std::int64_t int64() const { return get<std::int64_t>(); }
    [[nodiscard]] std::uint64_t uint64() const { return get<std::uint64_t>(); }
    [[nodiscard]] bool boolean() const { return get<bool>(); }
    // This is only called on arrays, where it gives decodeNode for QList a count for its reserve.
    [[nodiscard]] std::size_t size() const { return get<simdjson::dom::array>().size(); }
    template<typename F> void forEachMember(F &&f) const
    {
        for (const simdjson::dom::key_value_pair field : get<simdjson::dom::object>())
            f(field.key, SimdNode(field.value));
    }
    template<typename F> void forEachElement(F &&f) const
    {
        for (const simdjson::dom::element element : get<simdjson::dom::array>())
            f(SimdNode(element));
    }

private:
    // On failure this returns a value-initialised T (an empty view, zero, false or an empty
    // container) instead of throwing. The accessors depend on the type check their callers have
    // already made.
    template<typename T> [[nodiscard]] T get() const
    {
        T value {};
        if (m_element.get(value) != simdjson::SUCCESS)
            return T {};
        return value;
    }

    simdjson::dom::element m_element;
};

// The message names both sides, for example "expected integer, found float". The key or index is
// added to the path later by the callers that catch it.
template<typename N> [[noreturn]] void throwWrongType(const char *expected, const N &node)
{
    throw DecodeError(
        QStringLiteral("expected %1, found %2").arg(QLatin1String(expected), QLatin1String(kindName(node.kind()))));
}

template<typename N> void expectObject(const N &node)
{
    if (node.kind() != Kind::object)
        throwWrongType("object", node);
}

// The length is passed explicitly because simdjson and nlohmann views are not null-terminated.
QString fromUtf8(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

/// The members of one object, looked up by key. A key given twice means its
/// last value, as a DOM that keeps one value per key would have it.
template<typename N> class Members
{
public:
    // All members are gathered once, up front, so each required or optional lookup is a scan of a
    // small array rather than a walk over the tree. A value that is not an object throws before
    // anything is collected.
    explicit Members(const N &node)
    {
        expectObject(node);
        node.forEachMember([this](std::string_view key, N value) { m_members.append({ key, value }); });
    }

    // Searching from the back makes the last occurrence of a repeated key win. For {"a":1,"a":2},
    // find("a") returns the node for 2.
    [[nodiscard]] const N *find(std::string_view key) const
    {
        for (qsizetype i = m_members.size(); i-- > 0;) {
            if (m_members[i].first == key)
                return &m_members[i].second;
        }
        return nullptr;
    }

private:
    // Up to 24 members are kept inline without a heap allocation, and larger objects spill over to
    // the heap. The keys are views into the parser's tree.
    QVarLengthArray<std::pair<std::string_view, N>, 24> m_members;
};

// Leaves.

template<typename N> void decodeNode(const N &node, QString &out)
{
    if (node.kind() != Kind::string)
        throwWrongType("string", node);
    out = fromUtf8(node.string());
}

// For example, 9223372036854775807 comes in as Kind::integer. The number 9223372036854775808 comes
// in as unsigned and is rejected, and 1.0 is a float and is reported as the wrong type.
template<typename N> void decodeNode(const N &node, qint64 &out)
{
    // Non-negative integers beyond the signed range arrive as unsigned;
    // numbers with a fraction or exponent, or beyond 64 bits, are floats.
    switch (node.kind()) {
    case Kind::integer:
        out = node.int64();
        return;
    case Kind::unsignedInteger: {
        const std::uint64_t u = node.uint64();
        // The cast is exact because the signed maximum is non-negative. Unsigned values up to that
        // maximum fit qint64 and are kept.
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw DecodeError(QStringLiteral("integer outside the signed 64-bit range"));
        out = qint64(u);
        return;
    }
    default:
        throwWrongType("integer", node);
    }
}

template<typename N> void decodeNode(const N &node, bool &out)
{
    if (node.kind() != Kind::boolean)
        throwWrongType("boolean", node);
    out = node.boolean();
}

// Enum values are matched against their raw strings by fromRawValue. An unknown string is quoted
// back in the error so the offending value can be seen.
template<typename N, RawEnum E> void decodeNode(const N &node, E &out)
{
    if (node.kind() != Kind::string)
        throwWrongType("string", node);
    const std::string_view raw = node.string();
    const auto value = fromRawValue<E>(raw);
    if (!value)
        throw DecodeError(QStringLiteral("unknown value \"%1\"").arg(fromUtf8(raw)));
    out = *value;
}

// out is cleared first, so the map holds only this object's members. For a repeated key,
// QMap::insert keeps the last value, the same rule Members follows.
template<typename N> void decodeNode(const N &node, QMap<QString, qint64> &out)
{
    expectObject(node);
    out.clear();
    node.forEachMember([&out](std::string_view key, const N &value) {
        qint64 n = 0;
        try {
            decodeNode(value, n);
        } catch (DecodeError &e) {
            e.prependKey(key);
            throw;
        }
        // The key is converted only after its value has decoded, so a failing member leaves no
        // entry behind.
        out.insert(fromUtf8(key), n);
    });
}

// Every record's decoder, declared before the list and field helpers use them.
#define QUARN_DECLARE_DECODER(Record) template<typename N> void decodeNode(const N &node, Record &out);
QUARN_DECLARE_DECODER(Mailbox)
QUARN_DECLARE_DECODER(Viewer)
QUARN_DECLARE_DECODER(ConversationListItem)
QUARN_DECLARE_DECODER(MessageRecipientView)
QUARN_DECLARE_DECODER(MessageView)
QUARN_DECLARE_DECODER(ConversationDetail)
QUARN_DECLARE_DECODER(MailState)
QUARN_DECLARE_DECODER(PersonSummary)
QUARN_DECLARE_DECODER(PersonTimelineMessage)
QUARN_DECLARE_DECODER(PersonTimeline)
QUARN_DECLARE_DECODER(AIChatMessage)
QUARN_DECLARE_DECODER(AIConversation)
QUARN_DECLARE_DECODER(AiInsight)
QUARN_DECLARE_DECODER(SubjectSuggestion)
QUARN_DECLARE_DECODER(OkResponse)
QUARN_DECLARE_DECODER(PeopleResponse)
QUARN_DECLARE_DECODER(MailboxResponse)
QUARN_DECLARE_DECODER(ConversationMutationResponse)
QUARN_DECLARE_DECODER(AiStartResponse)
QUARN_DECLARE_DECODER(AiCompleteResponse)
QUARN_DECLARE_DECODER(APIErrorBody)
QUARN_DECLARE_DECODER(StoredMailState)
QUARN_DECLARE_DECODER(StoredMailStateVersion)
#undef QUARN_DECLARE_DECODER

template<typename N, typename T> void decodeNode(const N &node, QList<T> &out)
{
    // The null check belongs to required and optional. A null reaching this point is reported as
    // "expected array, found null".
    if (node.kind() != Kind::array)
        throwWrongType("array", node);
    out.clear();
    // The reserve uses the element count the tree already knows, so the list is allocated once.
    // out is cleared before it so that old elements are not kept.
    out.reserve(qsizetype(node.size()));
    qsizetype index = 0;
    node.forEachElement([&](const N &element) {
        try {
            // Each element is decoded in place into a newly appended slot. On failure the index is
            // put in front of the path, so an error in element 2 reads "[2]…".
            decodeNode(element, out.emplace_back());
        } catch (DecodeError &e) {
            e.prependIndex(index);
            throw;
        }
        ++index;
    });
}

// A missing key and an explicit null are reported as two different errors. In both cases the key
// is put in front of the path, so the message names the field.
template<typename N, typename T> void required(const Members<N> &members, std::string_view key, T &out)
{
    const N *value = members.find(key);
    // The error is built and thrown here, outside the try, so the key is prepended only once.
    if (!value) {
        DecodeError e(QStringLiteral("missing required key"));
        e.prependKey(key);
        throw e;
    }
    try {
        // Null is refused here for every type, so that leaf and record decoders never need to tell
        // null apart from any other wrong kind.
        if (value->kind() == Kind::null)
            throw DecodeError(QStringLiteral("null in a required field"));
        decodeNode(*value, out);
    } catch (DecodeError &e) {
        e.prependKey(key);
        throw;
    }
}

// Absent and null both mean none.
template<typename N, typename T> void optional(const Members<N> &members, std::string_view key, std::optional<T> &out)
{
    // A null value and a missing key both reset out. An optional field that was set before
    // therefore becomes empty, not stale.
    const N *value = members.find(key);
    if (!value || value->kind() == Kind::null) {
        out.reset();
        return;
    }
    try {
        // emplace() value-initialises the contained value before decoding into it, the same
        // in-place style the list decoder uses.
        decodeNode(*value, out.emplace());
    } catch (DecodeError &e) {
        e.prependKey(key);
        throw;
    }
}

// Records.

template<typename N> void decodeNode(const N &node, Mailbox &out)
{
    // The fields are read in a fixed order, and the first failure throws. Its path names the
    // field, and any nested path follows after a dot.
    const Members<N> m(node);
    required(m, "address", out.address);
    required(m, "displayName", out.displayName);
}

template<typename N> void decodeNode(const N &node, Viewer &out)
{
    const Members<N> m(node);
    required(m, "id", out.id);
    required(m, "name", out.name);
    required(m, "email", out.email);
}

// ConversationListItem and ConversationDetail share their first fourteen fields.
template<typename N, typename R> void decodeConversationFields(const Members<N> &m, R &out)
{
    // The five ai* fields may be missing or null. The other nine must be present and not null.
    required(m, "id", out.id);
    required(m, "subject", out.subject);
    required(m, "status", out.status);
    required(m, "transport", out.transport);
    required(m, "participantName", out.participantName);
    required(m, "participantAddress", out.participantAddress);
    required(m, "preview", out.preview);
    required(m, "lastMessageAt", out.lastMessageAt);
    required(m, "unread", out.unread);
    optional(m, "aiSummary", out.aiSummary);
    optional(m, "aiRequest", out.aiRequest);
    optional(m, "aiDeadline", out.aiDeadline);
    optional(m, "aiDraft", out.aiDraft);
    optional(m, "aiRisk", out.aiRisk);
}

template<typename N> void decodeNode(const N &node, ConversationListItem &out)
{
    // The temporary Members lives until the end of this full expression, so the reference that
    // decodeConversationFields holds stays valid for the whole call.
    decodeConversationFields(Members<N>(node), out);
}

template<typename N> void decodeNode(const N &node, MessageRecipientView &out)
{
    const Members<N> m(node);
    required(m, "email", out.email);
    required(m, "displayName", out.displayName);
    required(m, "role", out.role);
}

template<typename N> void decodeNode(const N &node, MessageView &out)
{
    const Members<N> m(node);
    required(m, "id", out.id);
    optional(m, "senderUserId", out.senderUserId);
    required(m, "senderEmail", out.senderEmail);
    required(m, "senderName", out.senderName);
    required(m, "channel", out.channel);
    required(m, "bodyText", out.bodyText);
    required(m, "deliveryStatus", out.deliveryStatus);
    required(m, "createdAt", out.createdAt);
    optional(m, "scheduledFor", out.scheduledFor);
    required(m, "recipients", out.recipients);
}

template<typename N> void decodeNode(const N &node, ConversationDetail &out)
{
    const Members<N> m(node);
    // The shared fields and messages come from one Members, so the object's members are collected
    // only once.
    decodeConversationFields(m, out);
    required(m, "messages", out.messages);
}

// Only mailbox may be missing or null. counts is read by the QMap decoder, so each of its values
// must be an integer.
template<typename N> void decodeNode(const N &node, MailState &out)
{
    const Members<N> m(node);
    optional(m, "mailbox", out.mailbox);
    required(m, "viewer", out.viewer);
    required(m, "status", out.status);
    required(m, "counts", out.counts);
    required(m, "conversations", out.conversations);
}

template<typename N> void decodeNode(const N &node, PersonSummary &out)
{
    const Members<N> m(node);
    required(m, "email", out.email);
    required(m, "displayName", out.displayName);
    required(m, "conversationCount", out.conversationCount);
    required(m, "messageCount", out.messageCount);
    required(m, "lastMessageAt", out.lastMessageAt);
    required(m, "needsYouCount", out.needsYouCount);
    required(m, "waitingCount", out.waitingCount);
}

template<typename N> void decodeNode(const N &node, PersonTimelineMessage &out)
{
    const Members<N> m(node);
    required(m, "id", out.id);
    required(m, "conversationId", out.conversationId);
    required(m, "subject", out.subject);
    required(m, "conversationStatus", out.conversationStatus);
    optional(m, "senderUserId", out.senderUserId);
    required(m, "senderEmail", out.senderEmail);
    required(m, "senderName", out.senderName);
    required(m, "channel", out.channel);
    required(m, "bodyText", out.bodyText);
    required(m, "deliveryStatus", out.deliveryStatus);
    required(m, "createdAt", out.createdAt);
    optional(m, "scheduledFor", out.scheduledFor);
    required(m, "recipients", out.recipients);
}

template<typename N> void decodeNode(const N &node, PersonTimeline &out)
{
    const Members<N> m(node);
    required(m, "person", out.person);
    required(m, "messages", out.messages);
    required(m, "hasMore", out.hasMore);
    optional(m, "nextBefore", out.nextBefore);
}

template<typename N> void decodeNode(const N &node, AIChatMessage &out)
{
    const Members<N> m(node);
    required(m, "id", out.id);
    required(m, "role", out.role);
    required(m, "content", out.content);
    required(m, "createdAt", out.createdAt);
}

template<typename N> void decodeNode(const N &node, AIConversation &out)
{
    const Members<N> m(node);
    required(m, "id", out.id);
    required(m, "title", out.title);
    required(m, "messages", out.messages);
    required(m, "createdAt", out.createdAt);
    required(m, "updatedAt", out.updatedAt);
}

template<typename N> void decodeNode(const N &node, AiInsight &out)
{
    const Members<N> m(node);
    required(m, "summary", out.summary);
    optional(m, "request", out.request);
    optional(m, "deadline", out.deadline);
    required(m, "suggestedStatus", out.suggestedStatus);
    optional(m, "draft", out.draft);
    required(m, "risk", out.risk);
}

template<typename N> void decodeNode(const N &node, SubjectSuggestion &out)
{
    const Members<N> m(node);
    required(m, "subject", out.subject);
}

template<typename N> void decodeNode(const N &node, OkResponse &out)
{
    const Members<N> m(node);
    required(m, "ok", out.ok);
}

template<typename N> void decodeNode(const N &node, PeopleResponse &out)
{
    const Members<N> m(node);
    required(m, "people", out.people);
}

template<typename N> void decodeNode(const N &node, MailboxResponse &out)
{
    const Members<N> m(node);
    required(m, "ok", out.ok);
    required(m, "mailbox", out.mailbox);
}

template<typename N> void decodeNode(const N &node, ConversationMutationResponse &out)
{
    const Members<N> m(node);
    required(m, "ok", out.ok);
    optional(m, "conversationId", out.conversationId);
    optional(m, "messageId", out.messageId);
    optional(m, "status", out.status);
}

template<typename N> void decodeNode(const N &node, AiStartResponse &out)
{
    const Members<N> m(node);
    required(m, "ok", out.ok);
    required(m, "jobId", out.jobId);
    required(m, "conversation", out.conversation);
}

template<typename N> void decodeNode(const N &node, AiCompleteResponse &out)
{
    const Members<N> m(node);
    required(m, "ok", out.ok);
    required(m, "conversation", out.conversation);
}

template<typename N> void decodeNode(const N &node, APIErrorBody &out)
{
    const Members<N> m(node);
    optional(m, "error", out.error);
    optional(m, "reason", out.reason);
    optional(m, "message", out.message);
}

// The version is decoded together with everything else here. StoredMailStateVersion below reads
// only that one key, leaving the rest of a stored document unchecked.
template<typename N> void decodeNode(const N &node, StoredMailState &out)
{
    const Members<N> m(node);
    required(m, "version", out.version);
    required(m, "savedAt", out.savedAt);
    required(m, "account", out.account);
    required(m, "state", out.state);
    required(m, "people", out.people);
    optional(m, "detail", out.detail);
}

template<typename N> void decodeNode(const N &node, StoredMailStateVersion &out)
{
    const Members<N> m(node);
    required(m, "version", out.version);
}

} // namespace

// Parses the whole of bytes into a DOM. Nesting deeper than kMaxJsonDepth throws DecodeError from
// BoundedDomParser, and syntax errors are turned into DecodeError with the library's message.
json parseJson(QByteArrayView bytes)
{
    json result;
    BoundedDomParser parser(result);
    try {
        // The arguments choose strict parsing, which rejects anything after the top-level value,
        // and leave comments disallowed.
        json::sax_parse(bytes.begin(), bytes.end(), &parser, nlohmann::detail::input_format_t::json, true, false);
    } catch (const json::exception &e) {
        // Covers malformed and truncated text as well as invalid UTF-8 and
        // unpaired surrogate escapes, which the lexer rejects inside strings.
        throw DecodeError(QStringLiteral("malformed JSON: ") + QString::fromUtf8(e.what()));
    }
    return result;
}

namespace {

// This is 1,048,576 bytes of input capacity, the largest a per-thread parser may reach and still
// be kept for reuse.
constexpr std::size_t kKeptParserCapacity = std::size_t(1) << 20;

// Each thread owns its own slot, so no locking is needed. The slot starts empty and decodeDocument
// fills it.
std::unique_ptr<simdjson::dom::parser> &keptParser()
{
    thread_local std::unique_ptr<simdjson::dom::parser> parser;
    return parser;
}

} // namespace

namespace detail {

template<typename T> void decodeDocument(QByteArrayView bytes, T &out)
{
    // A byte order mark is skipped, as nlohmann::json's reader does.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    // Each thread keeps its parser for the many small documents: allocating
    // its buffers anew each time costs more than parsing them. A parser grown
    // beyond kKeptParserCapacity by a large one (a big mailbox's state) is not
    // kept: every worker thread would hold megabytes for good.
    std::unique_ptr<simdjson::dom::parser> &kept = keptParser();
    // The parser is moved out of its slot, so the slot is empty while this call is using it. If
    // another decodeDocument call ran on the same thread during decoding, it would create a fresh
    // parser rather than share this one.
    std::unique_ptr<simdjson::dom::parser> parser = std::move(kept);
    if (!parser)
        parser = std::make_unique<simdjson::dom::parser>();
    const std::size_t size = std::size_t(bytes.size());
    simdjson::error_code error = simdjson::SUCCESS;
    // The parser is reallocated when it is too small for this input or was set up with another
    // depth limit. Input of up to 64 bytes gets 64 bytes, so tiny documents do not reallocate on
    // every small growth.
    if (parser->capacity() < size || parser->max_depth() != kMaxJsonDepth)
        error = parser->allocate(std::max<std::size_t>(size, 64), kMaxJsonDepth);
    simdjson::dom::element root;
    // An empty view may have no data at all; the parser copies from its
    // pointer even for no bytes, so it is given a real, empty one.
    static constexpr char kNoBytes[1] = {};
    // A failed allocation skips the parse, and its error code goes on to the switch below.
    if (!error)
        error = parser->parse(size == 0 ? kNoBytes : bytes.data(), size).get(root);
    // This is declared after the parse and before decoding, so its destructor runs on every way
    // out, including throws from decoding and from the fallback. By then the tree is no longer
    // used, so putting the parser back in the slot cannot invalidate elements still being read.
    struct KeepParser
    {
        std::unique_ptr<simdjson::dom::parser> &parser;
        std::unique_ptr<simdjson::dom::parser> &kept;
        ~KeepParser()
        {
            // A parser that grew beyond the limit, for example to 2 MiB for a 2 MB document, is
            // not moved back and is freed when the local unique_ptr goes out of scope.
            if (parser->capacity() <= kKeptParserCapacity)
                kept = std::move(parser);
        }
    } keepParser { parser, kept };
    // On success the simdjson tree is decoded in place, while the parser that owns it is still
    // alive.
    switch (error) {
    case simdjson::SUCCESS:
        decodeNode(SimdNode(root), out);
        return;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
        // simdjson refuses integers beyond 64 bits and numbers beyond the
        // range of a double; nlohmann::json reads the first as floats (a
        // wrong type where an integer belongs) and refuses the second.
        decodeNode(NlohmannNode(parseJson(bytes)), out);
        return;
    case simdjson::DEPTH_ERROR:
        throw DecodeError(tooDeep());
    case simdjson::MEMALLOC:
        // Running out of memory is reported as std::bad_alloc and not as a malformed document, so
        // callers do not treat it as bad input.
        throw std::bad_alloc();
    default:
        throw DecodeError(QStringLiteral("malformed JSON: ") + QString::fromUtf8(simdjson::error_message(error)));
    }
}

// Explicit instantiations for every record type that callers can decode as a whole document, plus
// a list of AI conversations.
#define QUARN_INSTANTIATE(Record) template void decodeDocument<Record>(QByteArrayView, Record &);
QUARN_INSTANTIATE(Mailbox)
QUARN_INSTANTIATE(Viewer)
QUARN_INSTANTIATE(ConversationListItem)
QUARN_INSTANTIATE(MessageRecipientView)
QUARN_INSTANTIATE(MessageView)
QUARN_INSTANTIATE(ConversationDetail)
QUARN_INSTANTIATE(MailState)
QUARN_INSTANTIATE(PersonSummary)
QUARN_INSTANTIATE(PersonTimelineMessage)
QUARN_INSTANTIATE(PersonTimeline)
QUARN_INSTANTIATE(AIChatMessage)
QUARN_INSTANTIATE(AIConversation)
QUARN_INSTANTIATE(QList<AIConversation>)
QUARN_INSTANTIATE(AiInsight)
QUARN_INSTANTIATE(SubjectSuggestion)
QUARN_INSTANTIATE(OkResponse)
QUARN_INSTANTIATE(PeopleResponse)
QUARN_INSTANTIATE(MailboxResponse)
QUARN_INSTANTIATE(ConversationMutationResponse)
QUARN_INSTANTIATE(AiStartResponse)
QUARN_INSTANTIATE(AiCompleteResponse)
QUARN_INSTANTIATE(APIErrorBody)
QUARN_INSTANTIATE(StoredMailState)
QUARN_INSTANTIATE(StoredMailStateVersion)
#undef QUARN_INSTANTIATE

} // namespace detail

// ---- encoding ----

namespace {

// ordered_json keeps insertion order, so the output keys come in the order the put calls are made.
template<typename T> void put(ordered_json &obj, const char *key, const T &value)
{
    obj[key] = toJson(value);
}

// This overload is more specialised and so is chosen for std::optional. An empty value leaves the
// key out, which optional() decodes back as empty.
template<typename T> void put(ordered_json &obj, const char *key, const std::optional<T> &value)
{
    if (value)
        obj[key] = toJson(*value);
}

// Writes the fourteen fields in the same order the decoder reads them. ConversationDetail adds
// messages after these.
template<typename R> ordered_json conversationFieldsToJson(const R &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "subject", v.subject);
    put(o, "status", v.status);
    put(o, "transport", v.transport);
    put(o, "participantName", v.participantName);
    put(o, "participantAddress", v.participantAddress);
    put(o, "preview", v.preview);
    put(o, "lastMessageAt", v.lastMessageAt);
    put(o, "unread", v.unread);
    put(o, "aiSummary", v.aiSummary);
    put(o, "aiRequest", v.aiRequest);
    put(o, "aiDeadline", v.aiDeadline);
    put(o, "aiDraft", v.aiDraft);
    put(o, "aiRisk", v.aiRisk);
    return o;
}

} // namespace

std::string toStdUtf8(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    return std::string(utf8.constData(), std::size_t(utf8.size()));
}

// The QString is converted to UTF-8 through toStdUtf8 so that the JSON string holds the same bytes
// Qt would produce.
ordered_json toJson(const QString &v)
{
    return toStdUtf8(v);
}

// The value is stored as a signed 64-bit integer, which dump writes as a plain integer.
ordered_json toJson(qint64 v)
{
    return std::int64_t(v);
}

ordered_json toJson(bool v)
{
    return v;
}

// QMap iterates in key order, so the keys are written sorted, whatever order the decoded document
// had.
ordered_json toJson(const QMap<QString, qint64> &v)
{
    ordered_json o = ordered_json::object();
    // Keys are converted with toStdUtf8 so they follow the same UTF-8 rules as string values.
    for (auto it = v.cbegin(); it != v.cend(); ++it)
        o[toStdUtf8(it.key())] = std::int64_t(it.value());
    return o;
}

// Each record writer puts keys in the same order its decoder reads them.
ordered_json toJson(const Mailbox &v)
{
    ordered_json o = ordered_json::object();
    put(o, "address", v.address);
    put(o, "displayName", v.displayName);
    return o;
}

ordered_json toJson(const Viewer &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "name", v.name);
    put(o, "email", v.email);
    return o;
}

ordered_json toJson(const ConversationListItem &v)
{
    return conversationFieldsToJson(v);
}

ordered_json toJson(const MessageRecipientView &v)
{
    ordered_json o = ordered_json::object();
    put(o, "email", v.email);
    put(o, "displayName", v.displayName);
    put(o, "role", v.role);
    return o;
}

// senderUserId and scheduledFor are left out when they are empty. The remaining fields are always
// written.
ordered_json toJson(const MessageView &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "senderUserId", v.senderUserId);
    put(o, "senderEmail", v.senderEmail);
    put(o, "senderName", v.senderName);
    put(o, "channel", v.channel);
    put(o, "bodyText", v.bodyText);
    put(o, "deliveryStatus", v.deliveryStatus);
    put(o, "createdAt", v.createdAt);
    put(o, "scheduledFor", v.scheduledFor);
    put(o, "recipients", v.recipients);
    return o;
}

ordered_json toJson(const ConversationDetail &v)
{
    ordered_json o = conversationFieldsToJson(v);
    put(o, "messages", v.messages);
    return o;
}

ordered_json toJson(const MailState &v)
{
    ordered_json o = ordered_json::object();
    put(o, "mailbox", v.mailbox);
    put(o, "viewer", v.viewer);
    put(o, "status", v.status);
    put(o, "counts", v.counts);
    put(o, "conversations", v.conversations);
    return o;
}

ordered_json toJson(const PersonSummary &v)
{
    ordered_json o = ordered_json::object();
    put(o, "email", v.email);
    put(o, "displayName", v.displayName);
    put(o, "conversationCount", v.conversationCount);
    put(o, "messageCount", v.messageCount);
    put(o, "lastMessageAt", v.lastMessageAt);
    put(o, "needsYouCount", v.needsYouCount);
    put(o, "waitingCount", v.waitingCount);
    return o;
}

ordered_json toJson(const PersonTimelineMessage &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "conversationId", v.conversationId);
    put(o, "subject", v.subject);
    put(o, "conversationStatus", v.conversationStatus);
    put(o, "senderUserId", v.senderUserId);
    put(o, "senderEmail", v.senderEmail);
    put(o, "senderName", v.senderName);
    put(o, "channel", v.channel);
    put(o, "bodyText", v.bodyText);
    put(o, "deliveryStatus", v.deliveryStatus);
    put(o, "createdAt", v.createdAt);
    put(o, "scheduledFor", v.scheduledFor);
    put(o, "recipients", v.recipients);
    return o;
}

ordered_json toJson(const PersonTimeline &v)
{
    ordered_json o = ordered_json::object();
    put(o, "person", v.person);
    put(o, "messages", v.messages);
    put(o, "hasMore", v.hasMore);
    put(o, "nextBefore", v.nextBefore);
    return o;
}

ordered_json toJson(const AIChatMessage &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "role", v.role);
    put(o, "content", v.content);
    put(o, "createdAt", v.createdAt);
    return o;
}

ordered_json toJson(const AIConversation &v)
{
    ordered_json o = ordered_json::object();
    put(o, "id", v.id);
    put(o, "title", v.title);
    put(o, "messages", v.messages);
    put(o, "createdAt", v.createdAt);
    put(o, "updatedAt", v.updatedAt);
    return o;
}

ordered_json toJson(const AiInsight &v)
{
    ordered_json o = ordered_json::object();
    put(o, "summary", v.summary);
    put(o, "request", v.request);
    put(o, "deadline", v.deadline);
    put(o, "suggestedStatus", v.suggestedStatus);
    put(o, "draft", v.draft);
    put(o, "risk", v.risk);
    return o;
}

ordered_json toJson(const SubjectSuggestion &v)
{
    ordered_json o = ordered_json::object();
    put(o, "subject", v.subject);
    return o;
}

ordered_json toJson(const OkResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "ok", v.ok);
    return o;
}

ordered_json toJson(const PeopleResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "people", v.people);
    return o;
}

ordered_json toJson(const MailboxResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "ok", v.ok);
    put(o, "mailbox", v.mailbox);
    return o;
}

ordered_json toJson(const ConversationMutationResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "ok", v.ok);
    put(o, "conversationId", v.conversationId);
    put(o, "messageId", v.messageId);
    put(o, "status", v.status);
    return o;
}

ordered_json toJson(const AiStartResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "ok", v.ok);
    put(o, "jobId", v.jobId);
    put(o, "conversation", v.conversation);
    return o;
}

ordered_json toJson(const AiCompleteResponse &v)
{
    ordered_json o = ordered_json::object();
    put(o, "ok", v.ok);
    put(o, "conversation", v.conversation);
    return o;
}

ordered_json toJson(const StoredMailState &v)
{
    ordered_json o = ordered_json::object();
    put(o, "version", v.version);
    put(o, "savedAt", v.savedAt);
    put(o, "account", v.account);
    put(o, "state", v.state);
    put(o, "people", v.people);
    put(o, "detail", v.detail);
    return o;
}

ordered_json toJson(const APIErrorBody &v)
{
    ordered_json o = ordered_json::object();
    put(o, "error", v.error);
    put(o, "reason", v.reason);
    put(o, "message", v.message);
    return o;
}

namespace {

// The AI conversation file is the one large document the client writes, and
// building a nlohmann tree of it first costs several times the writing
// itself; these write the same compact text (the same escapes, non-ASCII as
// UTF-8) straight into the output.
constexpr char kHex[] = "0123456789abcdef";

// The escape of an ASCII character that JSON text cannot hold as it is.
char *writeEscape(char *p, unsigned char c)
{
    *p++ = '\\';
    switch (c) {
    case '"':
        *p++ = '"';
        break;
    case '\\':
        *p++ = '\\';
        break;
    case '\b':
        *p++ = 'b';
        break;
    case '\t':
        *p++ = 't';
        break;
    case '\n':
        *p++ = 'n';
        break;
    case '\f':
        *p++ = 'f';
        break;
    case '\r':
        *p++ = 'r';
        break;
    default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    return p;
}

// Only bytes below 0x20, the quote and the backslash are flagged. DEL and bytes of 0x80 and above
// are written unchanged.
bool needsEscape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// Through QString::toUtf8, for the rare text with a lone surrogate, so that
// it is replaced exactly as everywhere else.
void writeConvertedString(QByteArray &out, const QString &s)
{
    // toUtf8 deals with lone surrogates the way Qt does everywhere else, so only the escaping is
    // left to do here.
    const QByteArray utf8 = s.toUtf8();
    out.append('"');
    const char *run = utf8.constData();
    const char *const end = run + utf8.size();
    // Runs of bytes that need no escape are copied in one append each, up to the next byte that
    // needs one.
    for (const char *p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!needsEscape(c))
            continue;
        out.append(run, p - run);
        run = p + 1;
        char escape[6];
        out.append(escape, writeEscape(escape, c) - escape);
    }
    out.append(run, end - run);
    out.append('"');
}

void writeString(QByteArray &out, const QString &s)
{
    // UTF-16 to UTF-8 and escaping in one pass, straight into the output:
    // at most six bytes per UTF-16 unit (an escape), and the quotes.
    const qsizetype start = out.size();
    out.resize(start + 2 + s.size() * 6);
    char *p = out.data() + start;
    *p++ = '"';
    // char16_t gives the raw UTF-16 code units without QChar wrapping, and the pointer walk below
    // reads them one at a time.
    const auto *u = reinterpret_cast<const char16_t *>(s.constData());
    const char16_t *const end = u + s.size();
    while (u != end) {
        const char16_t c = *u++;
        // Code units below 0x80 are ASCII, with escapes where needed. Units below 0x800 become two
        // bytes, for example é (U+00E9) becomes 0xC3 0xA9. Other non-surrogate units become three
        // bytes, and a valid pair becomes four.
        if (c < 0x80) {
            if (needsEscape(static_cast<unsigned char>(c)))
                p = writeEscape(p, static_cast<unsigned char>(c));
            else
                *p++ = char(c);
        } else if (c < 0x800) {
            *p++ = char(0xC0 | (c >> 6));
            *p++ = char(0x80 | (c & 0x3F));
        } else if (!QChar::isSurrogate(c)) {
            *p++ = char(0xE0 | (c >> 12));
            *p++ = char(0x80 | ((c >> 6) & 0x3F));
            *p++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && u != end && QChar::isLowSurrogate(*u)) {
            // The low half is consumed here along with the high half, so the loop moves on past
            // both.
            const char32_t code = QChar::surrogateToUcs4(c, *u++);
            *p++ = char(0xF0 | (code >> 18));
            *p++ = char(0x80 | ((code >> 12) & 0x3F));
            *p++ = char(0x80 | ((code >> 6) & 0x3F));
            *p++ = char(0x80 | (code & 0x3F));
        } else {
            // A lone surrogate was found. Everything written for this string is dropped by
            // shrinking back to start, and the whole string is written again by
            // writeConvertedString.
            out.resize(start);
            writeConvertedString(out, s);
            return;
        }
    }
    *p++ = '"';
    // The buffer is shrunk to what was actually written, removing the unused part of the
    // worst-case estimate.
    out.resize(p - out.constData());
}

void writeInteger(QByteArray &out, qint64 v)
{
    // 24 chars is more than the 20 needed for "-9223372036854775808", so to_chars always succeeds
    // and returns the end of its digits.
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), v);
    out.append(digits, result.ptr - digits);
}

// The key order is the same as toJson and the decoder. The output is compact, with no spaces.
void writeMessage(QByteArray &out, const AIChatMessage &m)
{
    out.append("{\"id\":");
    writeString(out, m.id);
    out.append(",\"role\":\"");
    // The role's raw value goes between quotes without escaping, so raw role values must not
    // contain any character that needsEscape flags.
    out.append(rawValueUtf8(m.role));
    out.append("\",\"content\":");
    writeString(out, m.content);
    out.append(",\"createdAt\":");
    writeInteger(out, m.createdAt);
    out.append('}');
}

// Messages are separated by commas only between items, so an empty list gives "[]".
void writeConversation(QByteArray &out, const AIConversation &c)
{
    out.append("{\"id\":");
    writeString(out, c.id);
    out.append(",\"title\":");
    writeString(out, c.title);
    out.append(",\"messages\":[");
    for (qsizetype i = 0; i < c.messages.size(); ++i) {
        if (i > 0)
            out.append(',');
        writeMessage(out, c.messages.at(i));
    }
    out.append("],\"createdAt\":");
    writeInteger(out, c.createdAt);
    out.append(",\"updatedAt\":");
    writeInteger(out, c.updatedAt);
    out.append('}');
}

} // namespace

// The output is the same compact text that dumpJson would give for toJson(value), without building
// a tree first.
QByteArray encodeJson(const AIChatMessage &value)
{
    QByteArray out;
    writeMessage(out, value);
    return out;
}

QByteArray encodeJson(const AIConversation &value)
{
    QByteArray out;
    writeConversation(out, value);
    return out;
}

// For example, one conversation with a 10-unit title and two messages, each with a 36-unit id and
// 100-unit content, estimates 2 + 96 + 30 + 2 × (80 + 36 + 300) = 960 bytes. The factor 3 covers
// BMP text, which is at most three UTF-8 bytes per unit.
QByteArray encodeJson(const QList<AIConversation> &value)
{
    // Text is mostly its UTF-8 size plus the keys; reserving a guess saves
    // most of the regrowth of a large file.
    qsizetype estimate = 2;
    for (const AIConversation &c : value) {
        // 96 and 80 allow for each record's keys, punctuation and numbers. An estimate that is too
        // low only means QByteArray grows as usual.
        estimate += 96 + c.title.size() * 3;
        for (const AIChatMessage &m : c.messages)
            estimate += 80 + m.id.size() + m.content.size() * 3;
    }
    QByteArray out;
    out.reserve(estimate);
    out.append('[');
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (i > 0)
            out.append(',');
        writeConversation(out, value.at(i));
    }
    out.append(']');
    return out;
}

// The indent of -1 gives compact output, and ensure_ascii set to false leaves non-ASCII as UTF-8,
// matching the direct writers above.
QByteArray dumpJson(const ordered_json &j)
{
    // Text comes from QString::toUtf8, which never yields invalid UTF-8, so
    // strict error handling cannot fire; replace keeps it total regardless.
    const std::string text = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace quarn
