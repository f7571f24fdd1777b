/*
 * Resets a RecUser between source records by emptying every text field and setting the numbers to
 * their reset values.
 */
#include "RecUser.h"

void ResetUserRecord(RecUser& user)
{
    // -1 is the reset value here, unlike the declared default of 0.
    user.Id = -1;
    // clear() on a text shared with another holder drops only this record's reference, leaving the
    // other holder's data as it was.
    for (QString* text :
         {&user.SpareText1,  &user.AccountState, &user.SpareText2, &user.Login,    &user.Password,   &user.SpareText3,
          &user.FirstName,   &user.LastName,     &user.SpareText4, &user.FullName, &user.Department, &user.SpareText5,
          &user.Telephone,   &user.Email,        &user.JobTitle,   &user.Birth,    &user.SpareText6, &user.Office,
          &user.Description, &user.SpareText7,   &user.SpareText8}) {
        // A buffer the record alone holds is kept for the next record's text.
        if (text->isDetached())
            text->truncate(0);
        else
            text->clear();
    }
    user.SpareNumber1 = -1;
    user.SpareNumber2 = 0;
}
