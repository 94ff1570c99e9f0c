/*
 * Tests the remote action and operation codecs. Each value is encoded to a type id and a JSON
 * payload in the externally tagged form, then decoded back to an equal value. That form is a
 * one-member object named after the variant, or a bare string for an operation variant without
 * fields. The table-driven cases pin exact payloads, what decoding tolerates (unknown members,
 * member order, upper-case UUID digits, escapes) and the error text for each malformed input. The
 * last tests check two more things: a type id naming the other kind gives an empty result rather
 * than an error, and action labels are made from the variant name.
 */
#include <gtest/gtest.h>

#include <string>

#include "actions/remote_action.h"

namespace remote::actions {
namespace {

using doc::AuthMethod;
using doc::ConnectionKind;
using doc::Uuid;

// Dereferenced without a check, so the text must parse. kIdText repeats the same text so expected
// payloads can be built by plain concatenation.
const Uuid kId = *Uuid::parse("6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64");
const std::string kIdText = "6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64";

TEST(EncodeAction, WritesTheExternallyTaggedFormExactly) {
    struct Case {
        RemoteAction action;
        std::string payload;
    };
    // The second case checks escaping. The quote and newline in the name come out as backslash
    // escapes while the non-ASCII letter stays raw UTF-8, and empty strings and port 0 are still
    // written rather than left out.
    const Case cases[] = {
        {UpsertConnection{kId, "Build box", "build.example.org", 2222, "ci", ConnectionKind::Ssh, AuthMethod::PublicKey,
                          "Lab"},
         R"({"UpsertConnection":{"id":")" + kIdText +
             R"(","name":"Build box","host":"build.example.org","port":2222,"user":"ci","kind":"Ssh","auth":"PublicKey","group":"Lab"}})"},
        {UpsertConnection{kId, "Tablet \"Ö\"\n", "", 0, "", ConnectionKind::Velto, AuthMethod::DeviceIdentity, ""},
         R"({"UpsertConnection":{"id":")" + kIdText +
             R"(","name":"Tablet \"Ö\"\n","host":"","port":0,"user":"","kind":"Velto","auth":"DeviceIdentity","group":""}})"},
        {RenameConnection{kId, "New name"}, R"({"RenameConnection":{"id":")" + kIdText + R"(","name":"New name"}})"},
        {SetFavorite{kId, true}, R"({"SetFavorite":{"id":")" + kIdText + R"(","favorite":true}})"},
        {SetFavorite{kId, false}, R"({"SetFavorite":{"id":")" + kIdText + R"(","favorite":false}})"},
        {DeleteConnection{kId}, R"({"DeleteConnection":{"id":")" + kIdText + R"("}})"},
    };
    for (const Case& c : cases) {
        // encode_action hands back the encoding directly, with no error path; encode_operation
        // below returns a result that must be checked first.
        platform::EncodedAction encoded = encode_action(c.action);
        EXPECT_EQ(encoded.type_id, "remote.action");
        EXPECT_EQ(encoded.payload, c.payload);
        // Decoding the payload again proves that the exact text also round-trips to an equal
        // value, not just that it was written as expected.
        auto decoded = decode_action(encoded.type_id, encoded.payload);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.action);
    }
}

TEST(EncodeOperation, WritesTheExternallyTaggedFormExactly) {
    struct Case {
        RemoteOperation operation;
        std::string payload;
        OperationClass cls;
    };
    // The shared body of every operation variant that carries only a connection id.
    const std::string conn = R"({"connection_id":")" + kIdText + R"("})";
    // Fieldless variants encode as bare JSON strings. The others are a one-member object whose
    // value holds their fields, and TrustSshHostKey nests its observed key as an object of its
    // own.
    const Case cases[] = {
        {ShowConnections{}, R"("ShowConnections")", OperationClass::View},
        {NewConnectionForm{}, R"("NewConnectionForm")", OperationClass::View},
        {EditConnection{kId}, R"({"EditConnection":)" + conn + "}", OperationClass::View},
        {Connect{kId}, R"({"Connect":)" + conn + "}", OperationClass::Effect},
        {Disconnect{kId}, R"({"Disconnect":)" + conn + "}", OperationClass::Effect},
        {SendText{kId, "ls -la\r"}, R"({"SendText":{"connection_id":")" + kIdText + R"(","text":"ls -la\r"}})",
         OperationClass::Effect},
        {TrustSshHostKey{kId, {"ssh-ed25519", "SHA256:abc+/def"}},
         R"({"TrustSshHostKey":{"connection_id":")" + kIdText +
             R"(","observed":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc+/def"}}})",
         OperationClass::Effect},
        {ForgetSshHostKey{kId}, R"({"ForgetSshHostKey":)" + conn + "}", OperationClass::Effect},
    };
    for (const Case& c : cases) {
        auto encoded = encode_operation(c.operation);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_EQ(encoded->type_id, "remote.operation");
        EXPECT_EQ(encoded->payload, c.payload);
        // Every variant is also classified: the two list and form views and EditConnection are
        // View, and each variant that acts on a connection is Effect.
        EXPECT_EQ(operation_class(c.operation), c.cls) << c.payload;
        auto decoded = decode_operation(encoded->type_id, encoded->payload);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.operation);
    }
    // The numeric values of OperationClass are pinned too, so reordering its enumerators makes
    // this test fail.
    EXPECT_EQ(static_cast<int>(OperationClass::View), 2);
    EXPECT_EQ(static_cast<int>(OperationClass::Effect), 1);
}

TEST(EncodeText, InvalidUtf8IsReplacedInActionsAndRefusedInOperations) {
    // A lone 0xFF byte is not valid UTF-8. The action encoder still succeeds, writing the three
    // bytes of the Unicode replacement character in its place.
    EXPECT_EQ(encode_action(RenameConnection{kId, "a\xff"}).payload,
              R"({"RenameConnection":{"id":")" + kIdText + "\",\"name\":\"a\xEF\xBF\xBD\"}}");
    // A lone 0xC3 lead byte with no continuation byte: the operation encoder refuses the whole
    // value, and the error names the variant it was encoding.
    auto op = encode_operation(SendText{kId, "\xc3"});
    ASSERT_FALSE(op);
    EXPECT_NE(op.error().find("SendText"), std::string::npos);
}

TEST(DecodeAction, AcceptsWhatTheFormAllows) {
    struct Case {
        std::string payload;
        RemoteAction expected;
    };
    const Case cases[] = {
        // Members the variant does not know are ignored, wherever they stand.
        {R"({"DeleteConnection":{"id":")" + kIdText + R"(","reason":{"nested":[1,2,{"x":null}]}}})",
         DeleteConnection{kId}},
        // Member order does not matter; white space around the value is allowed.
        {" \n{\"SetFavorite\" : {\"favorite\":false, \"id\":\"" + kIdText + "\"}}\t ", SetFavorite{kId, false}},
        // Upper-case hex digits are still a UUID.
        {R"({"RenameConnection":{"id":"6F1C2A4E-9B7D-4C3A-8E21-0D5F3B9A7C64","name":"\u00e9\ud83d\ude00"}})",
         RenameConnection{kId, "é😀"}},
        {R"({"UpsertConnection":{"id":")" + kIdText +
             R"(","name":"","host":"h","port":65535,"user":"","kind":"Rdp","auth":"Password","group":""}})",
         UpsertConnection{kId, "", "h", 65535, "", ConnectionKind::Rdp, AuthMethod::Password, ""}},
    };
    for (const Case& c : cases) {
        // decode_action_payload takes the payload alone, without a type id to check first.
        auto decoded = decode_action_payload(c.payload);
        ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.payload;
    }
}

TEST(DecodeAction, RefusesEveryMalformedPayloadWithATextError) {
    const std::string id = "\"id\":\"" + kIdText + "\"";
    const std::string upsert_tail = R"("name":"n","host":"h","user":"u","kind":"Ssh","auth":"Password","group":"")";
    struct Case {
        std::string payload;
        std::string error_part;  // a piece of the error text that shows the right problem was found
    };
    // Each case breaks one rule, and error_part is matched as a substring, so the rest of each
    // message may change freely. Duplicate members are refused at every depth: inside an unknown
    // member that would otherwise be ignored, and at the top level. Port must fit an unsigned
    // 16-bit value. 65536 and -1 are quoted back in the error, 22.0 and a 20-digit integer are
    // reported as floats, and 1e400 as an overflow. Variant names of kind and auth are matched
    // case- and space-exactly.
    const Case cases[] = {
        {R"({"SetFavorite":{)" + id + "}}", "missing field `favorite`"},
        {R"({"DeleteConnection":{}})", "missing field `id`"},
        {R"({"SetFavorite":{)" + id + R"(,"favorite":true,"favorite":false}})", "duplicate member `favorite`"},
        {R"({"DeleteConnection":{)" + id + "," + id + "}}", "duplicate member `id`"},
        {R"({"DeleteConnection":{)" + id + R"(,"x":{"y":1,"y":2}}})", "duplicate member `y`"},
        {R"({"DeleteConnection":{)" + id + R"(},"DeleteConnection":{)" + id + "}}",
         "duplicate member `DeleteConnection`"},
        {R"({"RemoveConnection":{)" + id + "}}", "unknown variant `RemoveConnection`"},
        {R"({"setFavorite":{)" + id + R"(,"favorite":true}})", "unknown variant `setFavorite`"},
        {R"("DeleteConnection")", "expected the fields of variant `DeleteConnection`"},
        {R"({"DeleteConnection":[")" + kIdText + "\"]}", "invalid type: array"},
        {R"({"SetFavorite":{)" + id + R"(,"favorite":"true"}})", "expected a boolean"},
        {R"({"SetFavorite":{)" + id + R"(,"favorite":1}})", "expected a boolean"},
        {R"({"DeleteConnection":{"id":42}})", "expected a string"},
        {R"({"RenameConnection":{)" + id + R"(,"name":null}})", "expected a string"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":65536,)" + upsert_tail + "}}", "65536"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":-1,)" + upsert_tail + "}}", "-1"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":22.0,)" + upsert_tail + "}}", "float"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":"22",)" + upsert_tail + "}}", "string"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":1e400,)" + upsert_tail + "}}", "overflow"},
        {R"({"UpsertConnection":{)" + id + R"(,"port":99999999999999999999,)" + upsert_tail + "}}", "float"},
        {R"({"UpsertConnection":{)" + id +
             R"(,"port":22,"name":"n","host":"h","user":"u","kind":"SSH","auth":"Password","group":""}})",
         "unknown variant `SSH`"},
        {R"({"UpsertConnection":{)" + id +
             R"(,"port":22,"name":"n","host":"h","user":"u","kind":"Ssh","auth":"Public key","group":""}})",
         "unknown variant `Public key`"},
        {R"({"UpsertConnection":{)" + id +
             R"(,"port":22,"name":"n","host":"h","user":"u","kind":"Ssh","auth":"Password"}})",
         "missing field `group`"},
        {R"({"DeleteConnection":{"id":"6f1c2a4e9b7d4c3a8e210d5f3b9a7c64"}})", "invalid UUID"},
        {R"({"DeleteConnection":{"id":"{6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64}"}})", "invalid UUID"},
        {R"({"DeleteConnection":{"id":"6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c6g"}})", "invalid UUID"},
        {R"({"DeleteConnection":{)" + id + "}} x", "parse error"},
        {R"({"DeleteConnection":{)" + id + "}}{}", "parse error"},
        {R"({"DeleteConnection":{)" + id + "}", "parse error"},
        {"", "parse error"},
        {"{\"RenameConnection\":{" + id + ",\"name\":\"\xff\"}}", "UTF-8"},
        {R"({"RenameConnection":{)" + id + R"(,"name":"\ud800"}})", "surrogate"},
        {"{}", "found 0 members"},
        {"[]", "invalid type: array"},
        {"null", "invalid type: null"},
        {"7", "invalid type: integer"},
    };
    // Every malformed payload must fail through both entry points, the bare payload decoder and
    // the one that checks the type id first.
    for (const Case& c : cases) {
        auto decoded = decode_action_payload(c.payload);
        ASSERT_FALSE(decoded) << c.payload;
        EXPECT_NE(decoded.error().find(c.error_part), std::string::npos)
            << c.payload << "\n  error: " << decoded.error() << "\n  expected to mention: " << c.error_part;
        // Through the type-checked entry point the failure stays an error, not "another type".
        EXPECT_FALSE(decode_action("remote.action", c.payload)) << c.payload;
    }
}

TEST(DecodeOperation, FieldlessVariantsAreBareStringsOnly) {
    // A fieldless operation variant is accepted as a bare JSON string.
    auto show = decode_operation_payload(R"("ShowConnections")");
    ASSERT_TRUE(show) << show.error();
    EXPECT_EQ(*show, RemoteOperation{ShowConnections{}});

    // Rejected here: a fieldless variant wrapped in an object with null or {}, a bare string
    // naming a variant that has fields, an unknown name, a nested object missing its fingerprint,
    // a string where that object belongs, and a SendText without its text.
    for (
        const char* payload :
        {R"({"ShowConnections":null})", R"({"NewConnectionForm":{}})", R"("Connect")", R"("ShowConnection")",
         R"({"TrustSshHostKey":{"connection_id":"6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64","observed":{"algorithm":"ssh-rsa"}}})",
         R"({"TrustSshHostKey":{"connection_id":"6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64","observed":"SHA256:x"}})",
         R"({"SendText":{"connection_id":"6f1c2a4e-9b7d-4c3a-8e21-0d5f3b9a7c64"}})"}) {
        EXPECT_FALSE(decode_operation_payload(payload)) << payload;
    }
}

TEST(Decode, APayloadOfTheOtherTypeIsAnotherTypeNotAnError) {
    const std::string payload = encode_action(DeleteConnection{kId}).payload;
    // The type id is checked before the payload. A remote.action id given to the operation decoder
    // yields success holding nothing.
    auto as_operation = decode_operation("remote.action", payload);
    ASSERT_TRUE(as_operation);
    EXPECT_FALSE(*as_operation);

    // Even a payload that would not decode: the type id alone decides.
    auto garbage = decode_operation("remote.action", "not json");
    ASSERT_TRUE(garbage);
    EXPECT_FALSE(*garbage);

    auto as_action = decode_action("remote.operation", R"("ShowConnections")");
    ASSERT_TRUE(as_action);
    EXPECT_FALSE(*as_action);
}

// Each label splits the variant name into words at its capitals and lower-cases every word after
// the first.
TEST(ActionLabel, HumanizesTheVariantNameOfTheEncodedValue) {
    // UpsertConnection{kId} leaves every other field at its default; in these cases only the
    // variant decides the label.
    EXPECT_EQ(action_label(UpsertConnection{kId}), "Upsert connection");
    EXPECT_EQ(action_label(RenameConnection{kId, "x"}), "Rename connection");
    EXPECT_EQ(action_label(SetFavorite{kId, true}), "Set favorite");
    EXPECT_EQ(action_label(DeleteConnection{kId}), "Delete connection");
}

}  // namespace
}  // namespace remote::actions
