// Certificate stores: TLCertificateStore, an ordered owning list of
// TLCertificate entries with a default mark, bound to a physical store by
// seven virtual operations; TLCardCertificateStore, the store over the
// credentials of the card behind a connected card session.
//
//   TLCardCertificateStore store(session);
//   QString user = store.GetDefaultCertUserName();
//   if (store.LoadFromPhysicalStore() == 0)
//     for (int i = 0; i < store.Count(); ++i) show(store.GetCertificateAt(i)->certificate);
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

#include "byte_array.h"
#include "certificate.h"

class TLCardManagement;

class TLCertificateStore {
 public:
  TLCertificateStore();
  TLCertificateStore(const TLCertificateStore& other);
  TLCertificateStore& operator=(const TLCertificateStore&) = delete;
  virtual ~TLCertificateStore();

  int Count() const { return static_cast<int>(entries_.size()); }
  // The entry at 0 .. Count() - 1; null elsewhere.
  TLCertificate* GetCertificateAt(int position) const;
  // 0, or DRXH_BAD_PARAM when there is no entry there.
  int DeleteCertificate(int position);
  // Marks that entry default and no other: 0, or DRXH_BAD_PARAM (every mark
  // cleared) when there is no entry there.
  int SetDefaultCertificate(int position);
  int UnSetDefaultCertificate();
  // Entries whose key flag equals withKey.
  int CountFromType(bool withKey) const;
  // Positions; Count() when none.
  int GetFirstCertificatePositionFromType(bool withKey) const;
  int GetCertificateWithContainerNamePosition(const TLByteArray& containerName) const;
  int GetDefaultCertificatePosition() const;
  // From the first entry, counting every entry passed: the first without a
  // key (the last entry when there is none; null for an empty list).
  TLCertificate* GetNextCertificateFromType(int& counter) const;
  int Reset();
  // Appends a copy: 0, or DRXH_ERROR when the copy cannot be made.
  int AddCertificate(const TLCertificate& entry);

  virtual int LoadFromPhysicalStore() = 0;
  virtual int SaveToPhysicalStore() = 0;
  virtual int RemoveFromPhysicalStore() = 0;
  virtual int AddCertificateInPhysicalStore(const TLCertificate& entry) = 0;
  virtual int DeleteCertificateInPhysicalStore(int position) = 0;
  virtual int SetDefaultCertificateInPhysicalStore(int position) = 0;
  virtual int UnSetDefaultCertificateInPhysicalStore() = 0;

 protected:
  QList<TLCertificate*> entries_;
};

class TLCardCertificateStore : public TLCertificateStore {
 public:
  explicit TLCardCertificateStore(TLCardManagement& session);
  ~TLCardCertificateStore() override;

  void SetCUID(const TLByteArray& cuid) { cuid_ = cuid; }
  const TLByteArray& GetCUID() const { return cuid_; }

  bool IsCertificatePresent();
  bool IsCACertificatePresent();

  // The default certificate's subject common name, else its subject e-mail;
  // its subject e-mail; its subject common name. Empty when the card has no
  // default certificate or it cannot be read.
  QString GetDefaultCertUserName();
  QString GetDefaultCertificateEmailAddress();
  QString GetDefaultCertificateSubjectCommonName();

  // Writes the default container name (a container name without its
  // prefix) into the static type-32 credential, created when missing;
  // length 0 deletes it. A failed write deletes only a credential this call
  // created.
  int SetDefaultContainerName(const uint8_t* name, uint32_t length);
  int DeleteDefaultContainerName();
  // The static type-60 credential whose private-key blob has this
  // identifier, or 0.
  uint32_t FindPrivateKey(const TLByteArray& identifier);
  // Writes one entry with its key and attribute blobs (creating its
  // credential when its identifier is -1) and records the identifier.
  // DRXH_BAD_PARAM before anything is created for a key size other than
  // 512, 768, 1024 or 2048 bits, or a default entry whose container name is
  // shorter than its 2-byte prefix. A failed write (not a cancel) deletes
  // the credential when this call created it.
  int SaveOneCertificateInPhysicalStore(TLCertificate* entry);

  int LoadFromPhysicalStore() override;
  int SaveToPhysicalStore() override;
  int RemoveFromPhysicalStore() override;
  int AddCertificateInPhysicalStore(const TLCertificate& entry) override;
  int DeleteCertificateInPhysicalStore(int position) override;
  // DRXH_BAD_PARAM for a position without entry or a container name
  // shorter than its 2-byte prefix.
  int SetDefaultCertificateInPhysicalStore(int position) override;
  int UnSetDefaultCertificateInPhysicalStore() override;

 private:
  TLByteArray cuid_;
  TLCardManagement& session_;
};
